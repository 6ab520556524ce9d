/*
 * calvex: a menu of PIV scenarios, each on its own connection to a card.
 */
#include "calvex.h"
#include "console.h"

static const wchar_t kScenarioMenu[] =
    L"Select a scenario:\n\t1. PIV signature\n\t2. PIV objects read\n\n\tQ. Quit\n";

int main() {
    wchar_t choice = 0;

    for (;;) {
        ConsoleWrite(L"\n");
        DisplayHeader();

        // A line that gives no character must not repeat the last command.
        choice = 0;
        GetUserChoice(kScenarioMenu, L"%c", &choice);
        ConsoleWrite(L"\n");

        if (choice == L'Q' || choice == L'q')
            return 0;
        // Nothing more will come: leave as "q" would, rather than loop.
        if (choice == 0 && ConsoleInputEnded())
            return 0;

        const wchar_t* message = nullptr;
        if (choice == L'1') {
            DisplayHeader();
            ConsoleWrite(L"Starting PIV signature scenario...");
            ConsoleWrite(L"\n");
            ConsoleWrite(L"\n");
            if (SignatureScenario() == 1) {
                ConsoleWrite(L"\n");
                ConsoleWrite(L"\n");
                message = L"PIV signature scenario completed.";
            } else {
                ConsoleWrite(L"\n");
                message = L"PIV signature scenario aborted!";
            }
        } else if (choice == L'2') {
            DisplayHeader();
            ConsoleWrite(L"Starting PIV objects read scenario...");
            ConsoleWrite(L"\n");
            ConsoleWrite(L"\n");
            if (ObjectsReadScenario() == 1) {
                ConsoleWrite(L"\n");
                ConsoleWrite(L"\n");
                message = L"PIV objects read scenario completed.";
            } else {
                ConsoleWrite(L"\n");
                message = L"PIV objects read scenario aborted!";
            }
        } else {
            message = L"Unknown command!";
        }

        ConsoleWrite(message);
        ConsoleWrite(L"\n");
        ConsoleWrite(L"\n");
        ConsoleWaitKey();
    }
}
