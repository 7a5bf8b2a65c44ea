// A test suite's own daemon: one first run in a scratch directory on two free
// loopback ports, started before the suite's first test and stopped after its
// last, with the client's mnemonic file written once the daemon is ready.
//
// Suite is the deriving fixture (each suite gets its own statics). It may
// define `static void WriteSuiteSettings(const std::string& dir, int knock,
// int ssh)` to write settings of its own; the default is WriteSettings. It
// may define `static std::vector<std::string> SuiteWrapper()`, a command
// line that execs the daemon (see Daemon); the default is none.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/daemon.h"

namespace e2e {

template <typename Suite>
class DaemonSuite : public ::testing::Test {
 protected:
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    WriteSettings(dir, knock_port, ssh_port);
  }

  static std::vector<std::string> SuiteWrapper() { return {}; }

  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    keys_dir_ = new ScratchDir();
    knock_port_ = FreePort();
    ssh_port_ = FreePort();
    Suite::WriteSuiteSettings(dir_->path(), knock_port_, ssh_port_);
    daemon_ = new Daemon(
        dir_->path(),
        {"-index", std::to_string(kServerIndex), "-secret", kSecret, "-passphrase", kPassphrase},
        "server", Suite::SuiteWrapper());
    if (daemon_->WaitReady(std::chrono::seconds(180))) {
      mnemonic_file_ = WriteMnemonicFile(dir_->path() + "/config/nirv-server", keys_dir_->path());
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
    delete keys_dir_;
  }
  void SetUp() override { ASSERT_FALSE(mnemonic_file_.empty()) << daemon_->Stderr(); }

  // The same knock twice from one address, as when a client repeats a
  // connection: the client with `first` and then with `second` (extra
  // arguments) for one user index. The knock verifier empties its replay
  // cache every 30 s, so a wipe can fall between the two knocks and let the
  // second in as a fresh knock; the pair then runs again as the next user
  // index (at most three pairs) until the second knock is refused.
  struct RepeatedKnock {
    ClientRun first;
    ClientRun second;
    bool second_refused = false;
  };
  static RepeatedKnock RunRepeatedKnock(int user_index, const std::vector<std::string>& first,
                                        const std::vector<std::string>& second) {
    RepeatedKnock r;
    for (int i = 0; i < 3 && !r.second_refused; ++i) {
      r.first = RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index + i, mnemonic_file_,
                          first);
      r.second = RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index + i,
                           mnemonic_file_, second);
      r.second_refused =
          r.second.err.find("the knock was refused, but an earlier admission") != std::string::npos;
    }
    return r;
  }

  // The daemon's last lines, printed where a test failed: the daemon's own
  // account of what it was doing then.
  static void PrintDaemonLogTail(size_t lines = 60) {
    const std::string log = daemon_->Stderr();
    size_t at = log.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
      at = log.rfind('\n', at - 1);
    }
    const size_t from = at == std::string::npos ? 0 : at + 1;
    std::printf("--- daemon log, last lines ---\n%s--- end of daemon log ---\n",
                log.substr(from).c_str());
  }

  // The "entry" objects of the audit log's records, in order.
  static std::vector<nlohmann::json> AuditEntries() { return e2e::AuditEntries(dir_->path()); }

  static inline ScratchDir* dir_ = nullptr;
  static inline ScratchDir* keys_dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int knock_port_ = 0;
  static inline int ssh_port_ = 0;
  static inline std::string mnemonic_file_;  // empty until the daemon is ready
};

// A suite whose every test runs a daemon of its own on a copy of one first
// run (index kServerIndex, kSecret, kPassphrase) made before the suite's
// first test: each test gets the copy in dir_, without the first run's
// output, and two loopback ports that were free a moment ago.
class FirstRunCopySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    template_ = new ScratchDir();
    keys_ = new ScratchDir();
    std::string log;
    if (!FirstRun(template_->path(), &log)) return;
    mnemonic_file_ = WriteMnemonicFile(template_->path() + "/config/nirv-server", keys_->path());
  }
  static void TearDownTestSuite() {
    delete template_;
    delete keys_;
    template_ = keys_ = nullptr;
    mnemonic_file_.clear();
  }

  void SetUp() override {
    ASSERT_FALSE(mnemonic_file_.empty());
    std::filesystem::copy(template_->path(), dir_.path(), std::filesystem::copy_options::recursive);
    std::filesystem::remove(dir_ / "server.out");
    std::filesystem::remove(dir_ / "server.err");
    knock_port_ = FreePort();
    ssh_port_ = FreePort();
  }

  static inline ScratchDir* template_ = nullptr;
  static inline ScratchDir* keys_ = nullptr;
  static inline std::string mnemonic_file_;  // empty unless the first run worked

  ScratchDir dir_;
  int knock_port_ = 0;
  int ssh_port_ = 0;
};

}  // namespace e2e
