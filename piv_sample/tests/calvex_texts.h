/*
 * The console texts the tests expect, put together from the program's
 * quoted texts (never from what the program printed).
 */
#ifndef CALVEX_TEXTS_H
#define CALVEX_TEXTS_H

#include <string>
#include <vector>

inline const std::string kChoicePrompt = "\nEnter your choice: ";
inline const std::string kPinPrompt = "\nEnter your PIN: ";

inline std::string Banner(const std::string& version) {
    return std::string("\n") + "Copyright (c) Tessivar. All rights reserved." +
           "\n\nTessivar PIV API C sample" +
           "\n\nThis sample demonstrates how to use the PIV API version " + version +
           " provided by Orvanto 7.1 from a C program.\nIt implements following scenarios:\n\t- "
           "How to use a PIV "
           "signature key to sign some data.\n\t- How to read PIV objects from the card." +
           "\n" + "\n" + "==================" + "\n" + "\n";
}

/* A numbered menu: its title, one "\n\t- %u. %S" line per entry, then "\n". */
inline std::string Menu(const std::string& title, const std::vector<std::string>& names) {
    std::string menu = title;
    for (size_t i = 0; i < names.size(); ++i)
        menu += "\n\t- " + std::to_string(i + 1) + ". " + names[i];
    return menu + "\n";
}

#endif /* CALVEX_TEXTS_H */
