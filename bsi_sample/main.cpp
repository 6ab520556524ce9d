// dormund: the menu loop.
#include "console.h"
#include "dormund.h"

int main(void) {
    for (;;) {
        ConsoleClear();
        ConsolePrint(L"\n%s", L"Copyright (c) Tessivar. All rights reserved.");
        ConsolePrint(L"\n\nTessivar BSI API C sample");

        char version[kVersionSize] = {};
        uint32_t versionLength = kVersionSize;
        if (gscBsiUtilGetVersion(version, &versionLength) != BSI_OK) {
            PrintLastError();
            ConsolePrint(L"\n\nError getting API version.\n");
            return -1;
        }
        version[kVersionSize - 1] = '\0';

        ConsolePrint(
            L"\n\nThis sample demonstrates how to use the BSI API version 2.1 (%S) provided by "
            L"Orvanto 7.1 from a C program.\nIt implements the following scenarios:\n\t- How to "
            L"use a private key to sign some data.\n\t- How to read data items from the "
            L"card.\n\t- How to send APDUs to an applet instance.",
            version);
        ConsolePrint(L"\n");
        ConsolePrint(L"\n");
        ConsolePrint(L"==================\n");
        ConsolePrint(L"\n Select the scenario:\n");
        ConsolePrint(L"\n\t%d: Data signature", 1);
        ConsolePrint(L"\n\t%d: Data items read", 2);
        ConsolePrint(L"\n\t%d: APDUs sending", 3);
        ConsolePrint(L"\n");
        ConsolePrint(L"\n\tQ: Quit");
        ConsolePrint(L"\n");

        wchar_t line[kLineSize];
        PromptLine(L"\nEnter your choice ", line);
        // At the end of input the menu answers as to the quit command, so
        // that a closed input can never keep the loop running.
        const wchar_t choice = ConsoleInputEnded() && line[0] == L'\0' ? L'q' : line[0];

        switch (choice) {
            case L'1':
                SignDataScenario();
                break;
            case L'2':
                ReadDataScenario();
                break;
            case L'3':
                SendApduScenario();
                break;
            case L'Q':
            case L'q':
                CloseLeftOpenConnection();
                ConsolePrint(L"\nExiting program.\n");
                return 0;
            default:
                ConsolePrint(L"\nUnknown command !\n");
                break;
        }

        ConsolePrint(L"\n");
        ConsolePrint(L"\n");
        ConsoleWaitKey();
    }
}
