#pragma once

// POSIX only: switches LC_ALL in the environment for as long as it lives and
// puts the old value back; formats read meanwhile follow the locale named.

#include <cstdlib>
#include <string>

namespace test {

class ScopedLocaleEnv {
public:
    explicit ScopedLocaleEnv(const char* name) {
        if (const char* old = std::getenv("LC_ALL"))
            saved_ = old, hadOld_ = true;
        setenv("LC_ALL", name, 1);
    }
    ~ScopedLocaleEnv() {
        if (hadOld_)
            setenv("LC_ALL", saved_.c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    ScopedLocaleEnv(const ScopedLocaleEnv&) = delete;
    ScopedLocaleEnv& operator=(const ScopedLocaleEnv&) = delete;

private:
    std::string saved_;
    bool hadOld_ = false;
};

} // namespace test
