/*
 * Keeps a mutex-guarded queue of tasks that one GLib idle source empties on the main loop. Both
 * drain() and close_dispatch() swap the queue out under the lock and call the tasks after
 * releasing it, so a task may itself call dispatch() without deadlock.
 */
#include "main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace shell::gtk {
namespace {

std::thread::id g_main_id;
std::mutex g_mutex;
std::deque<Task> g_queue;
bool g_open = false;

gboolean drain(gpointer) {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(g_mutex);
    tasks.swap(g_queue);
  }
  for (auto& task : tasks) task(Run::yes);
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void open_dispatch() {
  std::lock_guard lock(g_mutex);
  g_open = true;
}

void close_dispatch() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(g_mutex);
    g_open = false;
    dropped.swap(g_queue);
  }
  for (auto& task : dropped) task(Run::no);
}

bool dispatch(Task task) {
  bool first;
  {
    std::lock_guard lock(g_mutex);
    if (!g_open) return false;
    // Three dispatches before the loop turns add one source, and its single drain runs all three.
    first = g_queue.empty();
    g_queue.push_back(std::move(task));
  }
  // One idle source drains everything queued before it runs; g_idle_add wakes the main context.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

}  // namespace shell::gtk
