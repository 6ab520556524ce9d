/*
 * calvex: a menu of PIV scenarios, each on its own connection to a card.
 */
#include "calvex.h"
#include "console.h"

static const wchar_t kScenarioMenu[] =
    L"Select a scenario:\n\t1. PIV signature\n\t2. PIV objects read\n\n\tQ. Quit\n";

/* A scenario of the menu: its command, its texts and the function that runs it. */
typedef struct {
    wchar_t command;
    const wchar_t* starting;
    int32_t (*run)(void);
    const wchar_t* completed;
    const wchar_t* aborted;
} Scenario;

static const Scenario kScenarios[] = {
    {L'1', L"Starting PIV signature scenario...", SignatureScenario,
     L"PIV signature scenario completed.", L"PIV signature scenario aborted!"},
    {L'2', L"Starting PIV objects read scenario...", ObjectsReadScenario,
     L"PIV objects read scenario completed.", L"PIV objects read scenario aborted!"},
};

/* Runs one scenario under a fresh banner; returns the message for its end. */
static const wchar_t* RunScenario(const Scenario* scenario) {
    DisplayHeader();
    ConsoleWrite(scenario->starting);
    ConsoleWrite(L"\n");
    ConsoleWrite(L"\n");
    if (scenario->run() == 1) {
        ConsoleWrite(L"\n");
        ConsoleWrite(L"\n");
        return scenario->completed;
    }
    ConsoleWrite(L"\n");
    return scenario->aborted;
}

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

        const wchar_t* message = L"Unknown command!";
        for (const Scenario& scenario : kScenarios) {
            if (scenario.command == choice) {
                message = RunScenario(&scenario);
                break;
            }
        }

        ConsoleWrite(message);
        ConsoleWrite(L"\n");
        ConsoleWrite(L"\n");
        ConsoleWaitKey();
    }
}
