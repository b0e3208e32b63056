#pragma once

// A private PostgreSQL 15 for the tests: initdb and pg_ctl into a temporary
// folder as the user postgres (the server refuses root), reachable only by
// its Unix socket in that folder, stopped with the object.

#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace receivertest {

class Postgres {
public:
    Postgres() {
        const std::string t = dir_.Path();
        Run("chmod 755 '" + t + "' && chown postgres '" + t + "'");
        Run("runuser -u postgres -- " + Bin("initdb") + " -D '" + t + "/data' --auth=trust -U postgres >'" + t +
            "/initdb.log' 2>&1");
        Run("runuser -u postgres -- " + Bin("pg_ctl") + " -D '" + t + "/data' -o \"-k '" + t +
            "' -c listen_addresses=''\" -w -t 60 -l '" + t + "/server.log' start >/dev/null");
        started_ = true;
    }
    ~Postgres() {
        if (started_)
            std::system(("runuser -u postgres -- " + Bin("pg_ctl") + " -D '" + dir_.Path() +
                         "/data' -m immediate -w stop >/dev/null 2>&1").c_str());
    }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    // A fresh database; its URL.
    std::string NewDatabase(const std::string& name) {
        Run("runuser -u postgres -- " + Bin("createdb") + " -h '" + dir_.Path() + "' " + name);
        return "postgresql://postgres@/" + name + "?host=" + dir_.Path();
    }

    // The server stopped (a crash: no shutdown checkpoint), started again.
    void Stop() {
        Run("runuser -u postgres -- " + Bin("pg_ctl") + " -D '" + dir_.Path() + "/data' -m immediate -w -t 60 stop >/dev/null");
    }
    void Start() {
        Run("runuser -u postgres -- " + Bin("pg_ctl") + " -D '" + dir_.Path() + "/data' -o \"-k '" + dir_.Path() +
            "' -c listen_addresses=''\" -w -t 60 -l '" + dir_.Path() + "/server.log' start >/dev/null");
    }
    // One statement in the database as its owner.
    void Sql(const std::string& name, const std::string& statement) {
        Run("runuser -u postgres -- " + Bin("psql") + " -h '" + dir_.Path() + "' -d " + name + " -qAt -v ON_ERROR_STOP=1 -c \"" +
            statement + "\" >/dev/null");
    }
    // Ends every connection to the database but this one, as an
    // administrator or a fail-over does.
    void TerminateConnections(const std::string& name) {
        Run("runuser -u postgres -- " + Bin("psql") + " -h '" + dir_.Path() + "' -d " + name +
            " -qAt -c \"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name +
            "' AND pid <> pg_backend_pid()\" >/dev/null");
    }

private:
    static std::string Bin(const std::string& program) { return "/usr/lib/postgresql/15/bin/" + program; }
    void Run(const std::string& command) {
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("failed: " + command + "\n" + dir_.Read("initdb.log") + dir_.Read("server.log"));
    }
    test::TempDir dir_;
    bool started_ = false;
};

} // namespace receivertest
