// A helper program for the settings tests: saves the settings file given over
// and over, each time with a new generation of values, until it is ended from
// outside. Exits with 3 when a save fails by itself.
//   settings_saver SETTINGS.ini
#include "settings/Settings.h"

#include <string>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    try {
        LoadSettings(argv[1]);
        for (int g = 1;; ++g) {
            const std::string name = "Generation " + std::to_string(g);
            Settings.CustomerName = name;
            for (auto& f : Settings.SingleMachine.Folders)
                f = name + " folder";
            SaveSettings();
        }
    } catch (...) {
        return 3;
    }
}
