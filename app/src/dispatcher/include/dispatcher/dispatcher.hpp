#pragma once
// The single entry point for the app's own front-end commands. The shell hands it every call whose
// name is not a plug-in command; it matches the name exactly (case-sensitive, whole string),
// decodes the camelCase arguments, runs the handler at once (sync commands) or on the async runtime
// (async commands), and answers through the call's resolver exactly once.
//
// Returns whether the name is one of the app's commands. An unknown name is neither answered nor
// logged here: the shell answers it with its own not-found error.

#include "shell/invoke.hpp"

namespace dispatcher {

shell::InvokeHandler make_dispatcher();

}  // namespace dispatcher
