#pragma once
// An in-memory AppHandle for tests of app code: records emitted events and window calls, delivers
// events to native listeners synchronously, runs main-thread work inline, and keeps its folders
// under one root. Fakes are for faults and checks; the real shell is tested under Xvfb.

#include <atomic>
#include <map>
#include <mutex>

#include "shell/app.hpp"

namespace shell::testing {

struct EmittedEvent {
  std::string target;  // "" for every window
  std::string event;
  Json payload;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : m_label(std::move(label)) {}
  const std::string& label() const override { return m_label; }

  Result<void> show() override { return record("show", visible = true); }
  Result<void> hide() override { return record("hide", visible = false); }
  Result<void> set_focus() override { return record("set_focus"); }
  Result<void> close() override { return record("close"); }
  Result<bool> is_visible() override { return visible.load(); }
  Result<PhysicalPosition> outer_position() override { return position; }
  Result<PhysicalSize> outer_size() override { return size; }
  Result<PhysicalSize> inner_size() override { return size; }
  Result<double> scale_factor() override { return scale; }
  Result<std::optional<Monitor>> current_monitor() override { return monitor; }
  Result<void> set_position(LogicalPosition p) override {
    position = {int(p.x * scale), int(p.y * scale)};
    return record("set_position");
  }
  Result<void> set_size(LogicalSize s) override {
    size = {int(s.width * scale), int(s.height * scale)};
    return record("set_size");
  }
  Result<void> set_min_size(std::optional<LogicalSize>) override { return record("set_min_size"); }
  Result<void> set_always_on_top(bool on) override { return record(on ? "always_on_top:1" : "always_on_top:0"); }
  Result<void> set_visible_on_all_workspaces(bool on) override {
    return record(on ? "all_workspaces:1" : "all_workspaces:0");
  }
  Result<void> set_skip_taskbar(bool on) override { return record(on ? "skip_taskbar:1" : "skip_taskbar:0"); }
  Result<void> set_ignore_cursor_events(bool on) override {
    return record(on ? "ignore_cursor:1" : "ignore_cursor:0");
  }
  Result<void> set_content_protected(bool on) override {
    m_protected = on;
    return record(on ? "content_protected:1" : "content_protected:0");
  }
  bool content_protected() const override { return m_protected; }
  Result<void> eval(std::string script) override { return record("eval:" + script); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  std::atomic<bool> visible{true};
  PhysicalPosition position{80, 120};
  PhysicalSize size{1472, 1446};
  double scale = 2.0;
  std::optional<Monitor> monitor = Monitor{"fake", {0, 0}, {2880, 1800}, 2.0};

 private:
  template <class... Ignored> Result<void> record(std::string call, Ignored&&...) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    return {};
  }
  std::string m_label;
  std::atomic<bool> m_protected{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path root = {}) : m_root(std::move(root)) {}

  std::shared_ptr<FakeWindow> add_window(std::string label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(m_mutex);
    m_windows[label] = w;
    return w;
  }

  Result<void> emit(std::string_view event, const Json& payload) override {
    return deliver("", event, payload);
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return deliver(std::string(label), event, payload);
  }
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override {
    std::lock_guard lock(m_mutex);
    auto id = ++m_next_id;
    m_listeners[id] = {std::move(event), std::move(handler)};
    return id;
  }
  void unlisten(ListenerId id) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(std::string(label));
    return it == m_windows.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(WindowConfig config) override {
    if (get_window(config.label)) return std::unexpected("window '" + config.label + "' exists");
    return add_window(config.label);
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : m_windows) out.push_back(w);
    return out;
  }

  Result<std::filesystem::path> app_data_dir() override { return folder("data"); }
  Result<std::filesystem::path> app_local_data_dir() override { return folder("data"); }
  Result<std::filesystem::path> app_log_dir() override { return folder("data/logs"); }
  Result<std::filesystem::path> resource_dir() override { return folder("resources"); }

  Result<std::optional<Monitor>> primary_monitor() override { return monitors.empty() ? std::nullopt : std::optional(monitors.front()); }
  Result<std::vector<Monitor>> available_monitors() override { return monitors; }
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return primary_monitor(); }
  Result<PhysicalPosition> cursor_position() override { return cursor; }

  // Recorded in order; `opener`, when set, stands in for the desktop's handler.
  Result<void> open_url(std::string_view url) override {
    std::function<Result<void>(const std::string&)> handler;
    {
      std::lock_guard lock(m_mutex);
      m_opened.emplace_back(url);
      handler = opener;
    }
    return handler ? handler(std::string(url)) : Result<void>{};
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }
  std::function<Result<void>(const std::string&)> opener;

  Result<void> run_on_main_thread(std::function<void()> work) override {
    if (loop_gone) return std::unexpected(std::string("event loop is gone"));
    work();
    return {};
  }
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }

  std::vector<EmittedEvent> emitted() const {
    std::lock_guard lock(m_mutex);
    return m_emitted;
  }
  std::vector<EmittedEvent> emitted(std::string_view event) const {
    std::lock_guard lock(m_mutex);
    std::vector<EmittedEvent> out;
    for (auto& e : m_emitted)
      if (e.event == event) out.push_back(e);
    return out;
  }

  std::vector<Monitor> monitors{Monitor{"fake", {0, 0}, {2880, 1800}, 2.0}};
  PhysicalPosition cursor{0, 0};
  std::atomic<bool> loop_gone{false};
  std::atomic<bool> fail_emit{false};
  std::atomic<int> exit_code{-1};
  std::atomic<bool> restarted{false};

 private:
  Result<std::filesystem::path> folder(const char* sub) {
    if (m_root.empty()) return std::unexpected(std::string("no folder configured"));
    return m_root / sub;
  }
  Result<void> deliver(std::string target, std::string_view event, const Json& payload) {
    if (fail_emit) return std::unexpected(std::string("emit failed"));
    std::vector<std::function<void(const Json&)>> handlers;
    {
      std::lock_guard lock(m_mutex);
      m_emitted.push_back({target, std::string(event), payload});
      for (auto& [_, l] : m_listeners)
        if (l.first == event) handlers.push_back(l.second);
    }
    for (auto& h : handlers) h(payload);
    return {};
  }

  std::filesystem::path m_root;
  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<FakeWindow>> m_windows;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> m_listeners;
  ListenerId m_next_id = 0;
  std::vector<EmittedEvent> m_emitted;
  std::vector<std::string> m_opened;
};

}  // namespace shell::testing
