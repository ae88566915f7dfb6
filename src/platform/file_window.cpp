// The file window's child on both platforms, and the bringing of its outcome to one form.
#include "platform/file_window.h"

#include <cstdio>
#include <sstream>

namespace qv::platform {

// The owner form must really be shown: a topmost form that never was does not become a foreground
// owner, and the dialog would open behind the program window. The answer goes through the
// pipeline of the `if`, which turns a one-element list into its element and an empty list into
// nothing, so that an open dialog answers a text for one file and null when cancelled. Modes are
// compared with -ceq: PowerShell's -eq ignores letter case.
const char* const DIALOG_SCRIPT = R"PS(
Add-Type -AssemblyName System.Windows.Forms
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$owner = New-Object System.Windows.Forms.Form -Property @{ TopMost = $true; ShowInTaskbar = $false }
$owner.StartPosition = 'CenterScreen'
$owner.FormBorderStyle = 'None'
$owner.Size = New-Object System.Drawing.Size(1, 1)
$owner.Opacity = 0
$owner.Show()
$owner.BringToFront()
$owner.Activate()
[System.Windows.Forms.Application]::DoEvents()
$dialog = $null
try {
    $ok = [System.Windows.Forms.DialogResult]::OK
    if ($env:QV_MODE -ceq 'folder') {
        $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
        $dialog.Description = $env:QV_TITLE
        $dialog.ShowNewFolderButton = ($env:QV_NEWFOLDER -ceq '1')
        $answer = if ($dialog.ShowDialog($owner) -eq $ok) { $dialog.SelectedPath } else { $null }
    } elseif ($env:QV_MODE -ceq 'save') {
        $dialog = New-Object System.Windows.Forms.SaveFileDialog
        $dialog.Title = $env:QV_TITLE
        $dialog.Filter = $env:QV_FILTER
        $dialog.FileName = $env:QV_NAME
        $dialog.OverwritePrompt = $true
        $answer = if ($dialog.ShowDialog($owner) -eq $ok) { $dialog.FileName } else { $null }
    } else {
        $dialog = New-Object System.Windows.Forms.OpenFileDialog
        $dialog.Title = $env:QV_TITLE
        $dialog.Filter = $env:QV_FILTER
        $dialog.Multiselect = ($env:QV_MULTI -ceq '1')
        $answer = if ($dialog.ShowDialog($owner) -eq $ok) { $dialog.FileNames } else { @() }
    }
    ConvertTo-Json -InputObject $answer -Compress
} finally {
    if ($dialog) { $dialog.Dispose() }
    $owner.Close()
    $owner.Dispose()
}
)PS";

std::map<std::string, std::string> file_window_env(const FileWindow& window) {
    return {
        {"QV_MODE", window.mode},
        {"QV_TITLE", window.title},
        {"QV_MULTI", window.multi ? "1" : "0"},
        {"QV_NAME", window.name},
        {"QV_NEWFOLDER", window.new_folder ? "1" : "0"},
        {"QV_FILTER", window.filter},
    };
}

ProcessSpec powershell_file_window(const FileWindow& window) {
    ProcessSpec spec;
    spec.argv = {"powershell", "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass",
                 "-Command", DIALOG_SCRIPT};
    spec.env_extra = file_window_env(window);
    spec.hidden = true;
    spec.capture_output = true;
    return spec;
}

namespace {

// A JSON string literal of `text`; its bytes are kept, so text that is no UTF-8 fails where the
// answer is decoded.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) pieces.push_back(piece);
    if (!text.empty() && text.back() == separator) pieces.emplace_back();
    return pieces;
}

}  // namespace

ProcessSpec zenity_file_window(const FileWindow& window) {
    ProcessSpec spec;
    // Each value is one argument of its own ("--title=" joined to it), so no text of the request
    // can become an option of zenity.
    spec.argv = {"zenity", "--file-selection", "--title=" + window.title, "--separator=\n"};
    if (window.mode == "folder") {
        spec.argv.push_back("--directory");
    } else if (window.mode == "save") {
        spec.argv.push_back("--save");
        spec.argv.push_back("--confirm-overwrite");
        if (!window.name.empty()) spec.argv.push_back("--filename=" + window.name);
    } else if (window.multi) {
        spec.argv.push_back("--multiple");
    }
    if (window.mode != "folder" && !window.filter.empty()) {
        // Windows Forms alternates labels and ";"-separated patterns; zenity takes "label | p1 p2".
        std::vector<std::string> pieces = split(window.filter, '|');
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
            std::string patterns;
            for (const std::string& pattern : split(pieces[i + 1], ';')) {
                if (pattern.empty()) continue;
                if (!patterns.empty()) patterns += ' ';
                patterns += pattern;
            }
            spec.argv.push_back("--file-filter=" + pieces[i] + " | " + patterns);
        }
    }
    spec.env_extra = file_window_env(window);
    spec.hidden = true;
    spec.capture_output = true;
    return spec;
}

ProcessResult zenity_answer(ProcessResult raw) {
    if (raw.exit_code == 1) {
        // Status 1 is both "closed by the user" and "no display to open on"; only the second
        // leaves GTK's sentence behind.
        if (raw.err.find("cannot open display") != std::string::npos) return raw;
        return ProcessResult{0, false, "null", {}};
    }
    if (raw.exit_code != 0) return raw;
    std::vector<std::string> paths;
    for (std::string& line : split(raw.out, '\n'))
        if (!line.empty()) paths.push_back(std::move(line));
    std::string answer = "null";
    if (paths.size() == 1) {
        answer = json_text(paths.front());
    } else if (paths.size() > 1) {
        answer = "[";
        for (std::size_t i = 0; i < paths.size(); ++i) answer += (i ? ", " : "") + json_text(paths[i]);
        answer += "]";
    }
    return ProcessResult{0, false, answer, {}};
}

#ifdef _WIN32
ProcessSpec file_window_command(const FileWindow& window) { return powershell_file_window(window); }
ProcessResult file_window_answer(ProcessResult raw) { return raw; }
#else
ProcessSpec file_window_command(const FileWindow& window) { return zenity_file_window(window); }
ProcessResult file_window_answer(ProcessResult raw) { return zenity_answer(std::move(raw)); }
#endif

}  // namespace qv::platform
