#pragma once
// The desktop's own file window: a folder browser, a save dialog or an open dialog, shown by a
// child process that answers on its standard output. On Windows the child is Windows PowerShell
// running DIALOG_SCRIPT with Windows Forms; elsewhere it is zenity. Either way the outcome is
// brought to one form: exit status 0 with one line of JSON (null, a text or a list of texts).
#include <string>

#include "platform/platform.h"

namespace qv::platform {

struct FileWindow {
    std::string mode;          // "folder", "save", anything else an open dialog
    std::string title;
    std::string filter;        // Windows Forms form: "Label|*.a;*.b|Other label|*.c"
    std::string name;          // proposed file name (save)
    bool multi = false;        // several files may be chosen (open)
    bool new_folder = false;   // a button that makes a new folder (folder)
};

// The Windows Forms script. Every text of the request reaches it through the environment values
// QV_MODE, QV_TITLE, QV_MULTI, QV_NAME, QV_NEWFOLDER and QV_FILTER, never through its text.
extern const char* const DIALOG_SCRIPT;

// The six environment values of a request, set on every call whatever the mode.
std::map<std::string, std::string> file_window_env(const FileWindow& window);

// The child of this platform for `window`, and its outcome in the common form.
ProcessSpec file_window_command(const FileWindow& window);
ProcessResult file_window_answer(ProcessResult raw);

// Both platforms' forms, so that either can be examined anywhere.
ProcessSpec powershell_file_window(const FileWindow& window);
ProcessSpec zenity_file_window(const FileWindow& window);
// zenity's outcome in the common form: chosen paths (one a line) become a JSON text or list,
// a closed window (status 1) becomes null; a window that could not be shown stays a failure.
ProcessResult zenity_answer(ProcessResult raw);

}  // namespace qv::platform
