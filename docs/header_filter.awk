# Doxygen input filter for the public headers (docs/Doxyfile, INPUT_FILTER): it lets Doxygen
# read the plain `//` comments that state each declaration's contract, without changing the
# headers. The output has the same lines as the input, so Doxygen's line numbers stay right.
#
# - A `//` block right above a declaration (or #define) documents it: `//` becomes `///`.
# - A `//` block followed by an empty line (the file's opening comment, or a note about a group
#   of declarations) describes the file: it becomes `///` with `\file` at its end.
# - `x;  // text` after a member documents the member (`///<`).
# - A block before a closing brace, and every other comment, stays as it is.
#
# Outside "quoted texts" and `code spans`, the characters that Doxygen would read as commands,
# HTML or links are escaped (a quotation mark before a blank counts as such a character), so the reference shows the texts as written. Lines indented by
# three or more blanks (tables, examples) outside a list keep their layout (<pre>). "e.g." does
# not end the brief description.

{ line[NR] = $0 }

END {
  n = NR
  for (i = 1; i <= n; ++i) {
    if (!is_comment(line[i])) {
      emit(i, member_comment(line[i]))
      continue
    }
    j = i
    while (j < n && is_comment(line[j + 1])) ++j
    next_line = (j < n) ? line[j + 1] : ""
    if (next_line ~ /^[ \t]*}/) {
      for (k = i; k <= j; ++k) emit(k, line[k])
    } else if (next_line ~ /^[ \t]*$/ || next_line ~ /^[ \t]*#[ \t]*(include|pragma)/) {
      convert_block(i, j, 1)
    } else {
      convert_block(i, j, 0)
      # One comment above several declarations (a getter and its setter, two overloads)
      # documents each of them: a member group, whose documentation Doxygen gives to every
      # member (DISTRIBUTE_GROUP_DOC).
      last = group_end(j + 1)
      if (last > 0) group_close[last] = 1
    }
    i = j
  }
}

# The last line of the run of declarations from line `k` on when it holds two or more of them,
# else 0. The run ends at an empty line, a comment, a preprocessor line, an access label or a
# closing brace; a declaration with a body of several lines (a class, an inline function) ends
# it too, and one that starts the run means no group at all.
function group_end(k,    count, last, parens, braces, t, c, m) {
  count = 0
  last = 0
  parens = 0
  braces = 0
  for (; k <= n; ++k) {
    t = line[k]
    if (parens == 0 && (t ~ /^[ \t]*$/ || t ~ /^[ \t]*(\/\/|#|}|(public|protected|private):)/)) break
    for (m = 1; m <= length(t); ++m) {
      c = substr(t, m, 1)
      if (c == "(") ++parens
      else if (c == ")") --parens
      else if (c == "{") ++braces
      else if (c == "}") --braces
      else if (c == "/" && substr(t, m + 1, 1) == "/") break
    }
    if (braces > 0) break
    sub(/[ \t]*\/\/.*$/, "", t)
    if (parens == 0 && t ~ /[;}][ \t]*$/) {
      ++count
      last = k
    }
  }
  return count >= 2 ? last : 0
}

function is_comment(s) {
  return s ~ /^[ \t]*\/\/([^\/]|$)/
}

# `name;  // text` -> `name;  ///< text`
function member_comment(s,    p) {
  if (s !~ /;[ \t]+\/\/ /) return s
  p = index(s, "; ")
  if (p == 0) return s
  while (substr(s, p + 1, 1) == " " || substr(s, p + 1, 1) == "\t") ++p
  if (substr(s, p + 1, 3) != "// ") return s
  quoting = 0
  return substr(s, 1, p) "///< " escape(substr(s, p + 4))
}

function convert_block(first, last, describes_file,    k, s, p, indent, body, out, pre, in_list) {
  in_list = 0
  pre = 0
  quoting = 0
  for (k = first; k <= last; ++k) {
    s = line[k]
    p = index(s, "//")
    indent = substr(s, 1, p - 1)
    body = substr(s, p + 2)
    if (body ~ /^ - /) {
      in_list = 1
    } else if (body !~ /^   /) {
      in_list = 0
    }
    if (body ~ /^   / && !in_list) {
      if (!pre) {
        # The preformatted text starts on the next line: the tag ends the previous one.
        pre = 1
        if (k == first) {
          out[k] = indent "/// <pre>" body
          continue
        }
        out[k - 1] = out[k - 1] " <pre>"
      }
      out[k] = indent "///" body
      continue
    }
    if (pre) {
      out[k - 1] = out[k - 1] " </pre>"
      pre = 0
    }
    out[k] = indent "///" escape(body)
  }
  if (pre) out[last] = out[last] " </pre>"
  if (describes_file) {
    out[last] = out[last] " \\file"
    # A later note about the file adds to its detailed description; only the opening comment
    # gives the brief one.
    if (file_notes++) sub(/\/\/\//, "/// \\details", out[first])
  }
  if (group_end(last + 1) > 0) sub(/\/\/\//, "/// \\{", out[first])
  for (k = first; k <= last; ++k) emit(k, out[k])
}

# Prints line `k` as `s`, closing the member group that ends there.
function emit(k, s,    p) {
  if (k in group_close) {
    p = index(s, "//")
    if (p > 0) {
      s = substr(s, 1, p - 1) "/**\\}*/ " substr(s, p)
    } else {
      s = s " /**\\}*/"
    }
  }
  print s
}

# The comment text with Doxygen's special characters escaped outside "quoted texts" and
# `code spans`: Doxygen shows a quoted text as written, and it may go on to the next line of
# the block (`quoting`).
function escape(text,    r, i, c, n, ticked) {
  r = ""
  ticked = 0
  n = length(text)
  for (i = 1; i <= n; ++i) {
    c = substr(text, i, 1)
    if (ticked) {
      if (c == "`") ticked = 0
    } else if (quoting) {
      if (c == "\\" && i < n) {
        c = c substr(text, i + 1, 1)
        ++i
      } else if (c == "\"") {
        quoting = 0
      }
    } else if (c == "`") {
      ticked = 1
    } else if (c == "\"") {
      # A quotation mark before a blank is the character itself ("each of \" * / ...").
      if (i == n || substr(text, i + 1, 1) == " ") {
        c = "\\\""
      } else {
        quoting = 1
      }
    } else if (index("\\@<>&%#$", c) > 0) {
      c = "\\" c
    }
    r = r c
  }
  gsub(/e\.g\. /, "e.g.\\ ", r)
  return r
}
