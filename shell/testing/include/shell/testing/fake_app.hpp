/*
 * Test doubles whose state sits in members that a test can set and read. Window operations that
 * return a Result go through act or query, which record the call's name and look it up among the
 * planned failures before touching state. FakeApp holds the windows by label and passes both kinds
 * of emission through deliver, which records first and then calls the matching handlers. Each
 * object guards its lists with its own non-recursive mutex, and callbacks run after that mutex is
 * released, so they may call back into the same object.
 */
#pragma once
// An in-memory AppHandle for tests of app code: records emitted events and window calls, delivers
// events to native listeners synchronously, runs main-thread work inline, and keeps its folders
// under one root. Fakes are for faults and checks; the real shell is tested under Xvfb.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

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

  Result<void> show() override {
    return act("show", [&] { visible = true; });
  }
  Result<void> hide() override {
    return act("hide", [&] { visible = false; });
  }
  Result<void> unminimize() override { return act("unminimize"); }
  Result<void> set_focus() override { return act("set_focus"); }
  Result<void> close() override {
    // Only the flag changes: the window stays registered in FakeApp until remove_window is called,
    // so get_window still finds it.
    return act("close", [&] { closed = true; });
  }
  Result<bool> is_visible() override {
    return query<bool>("is_visible", [&] { return visible.load(); });
  }
  Result<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>("outer_position", [&] { return position; });
  }
  Result<PhysicalSize> outer_size() override {
    return query<PhysicalSize>("outer_size", [&] { return size; });
  }
  Result<PhysicalSize> inner_size() override {
    return query<PhysicalSize>("inner_size", [&] { return size; });
  }
  Result<double> scale_factor() override {
    return query<double>("scale_factor", [&] { return scale; });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return query<std::optional<Monitor>>("current_monitor", [&] { return monitor; });
  }
  Result<void> set_position(LogicalPosition p) override {
    // Logical to physical, with the fraction cut toward zero: x = 10.75 at scale 2.0 gives 21.5
    // and is stored as 21.
    return act("set_position", [&] { position = {int(p.x * scale), int(p.y * scale)}; });
  }
  Result<void> set_physical_position(PhysicalPosition p) override {
    return act("set_physical_position", [&] { position = p; });
  }
  Result<void> set_size(LogicalSize s) override {
    return act("set_size", [&] { size = {int(s.width * scale), int(s.height * scale)}; });
  }
  Result<void> set_physical_size(PhysicalSize s) override {
    return act("set_physical_size", [&] { size = s; });
  }
  Result<void> set_min_size(std::optional<LogicalSize>) override { return act("set_min_size"); }
  // The value is part of the recorded name, so a test can fail one direction alone: planning a
  // failure for "always_on_top:1" leaves turning it off working.
  Result<void> set_always_on_top(bool on) override { return act(on ? "always_on_top:1" : "always_on_top:0"); }
  Result<void> set_visible_on_all_workspaces(bool on) override {
    return act(on ? "all_workspaces:1" : "all_workspaces:0");
  }
  Result<void> set_skip_taskbar(bool on) override { return act(on ? "skip_taskbar:1" : "skip_taskbar:0"); }
  Result<void> set_ignore_cursor_events(bool on) override {
    return act(on ? "ignore_cursor:1" : "ignore_cursor:0", [&] { ignores_cursor = on; });
  }
  Result<void> set_content_protected(bool on) override {
    return act(on ? "content_protected:1" : "content_protected:0", [&] { m_protected = on; });
  }
  bool content_protected() const override { return m_protected; }
  Result<bool> capture_excluded() override {
    // Asking for protection is not enough: with honours_capture_exclusion false,
    // content_protected() can give true while this gives false.
    return query<bool>("capture_excluded", [&] { return honours_capture_exclusion && m_protected; });
  }
  Result<void> promote_to_panel(const PanelRecipe& recipe) override {
    return act("promote_to_panel", [&] {
      panel = recipe;
      // What a platform whose class change loses the sharing type would do.
      if (promotion_resets_protection) m_protected = false;
    });
  }
  Result<PanelState> panel_state() override {
    return query<PanelState>("panel_state", [&] {
      // The last field is 0 only when protection is both requested and honoured, otherwise 1.
      // Before a promotion the recipe is a default PanelRecipe, so the first field tells whether
      // it means anything.
      return PanelState{panel.has_value(), panel.value_or(PanelRecipe{}),
                        honours_capture_exclusion && m_protected ? 0 : 1};
    });
  }
  Result<void> set_title_bar_style(TitleBarStyle style) override {
    return act(style == TitleBarStyle::overlay ? "title_bar:overlay" : "title_bar:visible");
  }
  void on_window_event(EventListener listener) override {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
  }
  Result<void> eval(std::string script) override { return act("eval:" + script); }

  // Delivers a window event to the registered listeners, as the shell does after a move or resize.
  void fire(WindowEventKind kind) {
    // Listeners are called from a copy, outside the lock, so one may register another or call
    // window methods without deadlock. A listener added during the delivery first hears the next
    // event.
    std::vector<EventListener> listeners;
    {
      std::lock_guard lock(m_mutex);
      listeners = m_listeners;
    }
    for (auto& l : listeners) l(kind);
  }
  // Makes every later call of `operation` (its recorded name, e.g. "show", "content_protected:1" or
  // "outer_position") fail with `error`; the call is still recorded.
  void fail(std::string operation, std::string error) {
    std::lock_guard lock(m_mutex);
    m_failing[std::move(operation)] = std::move(error);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
  }

  std::atomic<bool> visible{true};
  std::atomic<bool> closed{false};
  std::atomic<bool> ignores_cursor{false};
  PhysicalPosition position{80, 120};
  PhysicalSize size{1472, 1446};
  // Used for logical conversions and independent of the monitor's own scale; changing it does not
  // rescale a position or size already stored.
  double scale = 2.0;
  std::optional<Monitor> monitor = Monitor{"fake", {0, 0}, {2880, 1800}, 2.0};
  std::optional<PanelRecipe> panel;
  bool promotion_resets_protection = false;
  // A desktop that keeps protected windows out of screen capture; false stands for X11.
  bool honours_capture_exclusion = true;

 private:
  // Returns the planned error for this exact name, or nothing. The call is logged before the
  // lookup, which is why failed calls show up in calls(). An empty error text still counts as a
  // failure, since the optional holds a value.
  std::optional<std::string> record(const std::string& call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(call);
    auto it = m_failing.find(call);
    if (it == m_failing.end()) return std::nullopt;
    return it->second;
  }
  Result<void> act(const std::string& call, const std::function<void()>& change = {}) {
    // A planned failure returns before the change runs, so the state stays as it was.
    if (auto error = record(call)) return std::unexpected(*error);
    if (change) change();
    return {};
  }
  template <class T>
  Result<T> query(const std::string& call, const std::function<T()>& read) {
    if (auto error = record(call)) return std::unexpected(*error);
    return read();
  }
  std::string m_label;
  std::atomic<bool> m_protected{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::map<std::string, std::string> m_failing;
  std::vector<EventListener> m_listeners;
};

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path root = {}) : m_root(std::move(root)) {}

  std::shared_ptr<FakeWindow> add_window(std::string label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(m_mutex);
    // A label already in use is taken over by the new window; holders of the old one keep it
    // alive. A direct call to add_window adds nothing to created().
    m_windows[label] = w;
    return w;
  }

  Result<void> emit(std::string_view event, const Json& payload) override { return deliver("", event, payload); }
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    // The label is only recorded: native listeners of the event hear it whatever the target.
    return deliver(std::string(label), event, payload);
  }
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override {
    std::lock_guard lock(m_mutex);
    // The first id is 1, and ids grow, so the sorted map yields handlers in the order they were
    // registered.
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
    // get_window and add_window each take the mutex, so it must not be held here. A duplicate
    // label is reported ahead of fail_create.
    if (get_window(config.label)) return std::unexpected("window '" + config.label + "' exists");
    if (!fail_create.empty()) return std::unexpected(fail_create);
    auto w = add_window(config.label);
    w->visible = config.visible;
    w->size = {int(config.width * w->scale), int(config.height * w->scale)};
    // Runs after the config is applied, so its changes win, and before the lock below, so it may
    // use the app. The window can already be found by its label.
    if (on_create) on_create(*w);
    std::lock_guard lock(m_mutex);
    m_created.push_back(std::move(config));
    return w;
  }
  // Forgets a window, as the shell does once a closed window is destroyed.
  void remove_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
  }
  std::vector<WindowConfig> created() const {
    std::lock_guard lock(m_mutex);
    return m_created;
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

  Result<std::optional<Monitor>> primary_monitor() override {
    if (!fail_monitors.empty()) return std::unexpected(fail_monitors);
    // The first entry counts as primary. An empty list is a success without a monitor, distinct
    // from the fail_monitors error.
    return monitors.empty() ? std::nullopt : std::optional(monitors.front());
  }
  Result<std::vector<Monitor>> available_monitors() override { return monitors; }
  // The point is ignored: even one outside the listed monitors gives the primary, and
  // fail_monitors applies here too.
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return primary_monitor(); }
  Result<PhysicalPosition> cursor_position() override {
    if (!fail_cursor.empty()) return std::unexpected(fail_cursor);
    return cursor;
  }
  Result<void> set_activation_policy(ActivationPolicy policy) override {
    m_policy = policy;
    return {};
  }
  ActivationPolicy activation_policy() const override { return m_policy; }

  // Recorded in order; `opener`, when set, stands in for the desktop's handler.
  Result<void> open_url(std::string_view url) override {
    std::function<Result<void>(const std::string&)> handler;
    {
      std::lock_guard lock(m_mutex);
      m_opened.emplace_back(url);
      // Copied under the lock and called after it, so the handler may ask for opened_urls. The URL
      // stays recorded even when the handler fails.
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
    // Runs on the caller's thread and finishes before the return, so the caller must not hold a
    // non-recursive lock that the work takes.
    work();
    return {};
  }
  // Returns to the caller with the process still running; exit_code starts at -1 so that a test
  // can tell exit(0) from no call.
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
  std::string fail_create;                     // non-empty: create_window fails with it
  std::function<void(FakeWindow&)> on_create;  // prepares each window create_window makes
  std::string fail_cursor;                     // non-empty: cursor_position fails with it
  std::string fail_monitors;                   // non-empty: primary_monitor fails with it

 private:
  Result<std::filesystem::path> folder(const char* sub) {
    // An app made without a root fails its folder queries. With one, the path is only composed: no
    // directory is created.
    if (m_root.empty()) return std::unexpected(std::string("no folder configured"));
    return m_root / sub;
  }
  Result<void> deliver(std::string target, std::string_view event, const Json& payload) {
    // A refused emission leaves no trace in emitted(), unlike a planned window failure, which is
    // still recorded.
    if (fail_emit) return std::unexpected(std::string("emit failed"));
    std::vector<std::function<void(const Json&)>> handlers;
    {
      std::lock_guard lock(m_mutex);
      // Recorded before the handlers run, so an event emitted by a handler is listed after the one
      // that caused it.
      m_emitted.push_back({target, std::string(event), payload});
      for (auto& [_, l] : m_listeners)
        if (l.first == event) handlers.push_back(l.second);
    }
    // Called without the lock, since a handler may emit, listen or unlisten on this app.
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
  std::vector<WindowConfig> m_created;
  std::atomic<ActivationPolicy> m_policy{ActivationPolicy::regular};
};

}  // namespace shell::testing
