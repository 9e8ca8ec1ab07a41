/*
 * Stands in for the daemon and engine handles: a call starts or stops no process but appends its
 * name to a CallLog. Handles given the same log show the order of calls across both.
 */
#pragma once
// Child-process handles that record what is asked of them, in one shared order.

#include <mutex>
#include <string>
#include <vector>

#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"

namespace sonavox_lib_test {

struct CallLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread still
  // adds.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingDaemon : public sidecar::SidecarHandle {
 public:
  // The log is kept by reference and must outlive calls on the handle.
  explicit RecordingDaemon(CallLog& log) : m_log(log) {}
  void shutdown() override { m_log.add("daemon.shutdown"); }
  void restart() override { m_log.add("daemon.restart"); }

 private:
  CallLog& m_log;
};

class RecordingEngine : public sidecar_zarn::ZarnSidecarHandle {
 public:
  explicit RecordingEngine(CallLog& log) : m_log(log) {}
  void shutdown() override { m_log.add("engine.shutdown"); }
  void restart() override { m_log.add("engine.restart"); }
  void restart_for_session_change() override { m_log.add("engine.restart_for_session_change"); }

 private:
  CallLog& m_log;
};

}  // namespace sonavox_lib_test
