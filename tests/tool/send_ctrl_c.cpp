// send_ctrl_c PID: sends a Ctrl+C to the console of the process PID, as a user's Ctrl+C in
// that console does. Exit status 0 when the event was sent. ToolProcess (Windows) runs it: a
// process must leave its own console to reach another one, and the test program keeps its own.

#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const DWORD pid = std::strtoul(argv[1], nullptr, 10);
    FreeConsole();
    if (!AttachConsole(pid)) return 3;
    // The event goes to every process of the console, this one included.
    SetConsoleCtrlHandler(nullptr, TRUE);
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 4;
}
