// The Windows platform, on the Win32 API. Texts cross this boundary as UTF-8 and are UTF-16 inside.
// Threads and locks are the system's own here, so the file builds with either thread model.
#include <ctime>

#include "platform/win32_api.h"
#include <shellapi.h>
#include <wincrypt.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/platform.h"

namespace qv::platform {

namespace {

using namespace std::chrono;

// Asks for the length first, then converts into a string of exactly that size. The length is
// passed explicitly, so no terminator is added and an embedded NUL is carried over. Empty text
// returns early because the system call rejects a length of 0.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Works in the same two passes as widen(). An unpaired surrogate does not make it fail; it comes
// out as the replacement character.
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

// The default argument is read at the call, so nothing that may change the thread's last error
// should run between the failed call and this one. Where something must, launch() saves the code
// first and passes it in.
[[noreturn]] void throw_last_error(const std::string& what, DWORD code = GetLastError()) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Sole owner of a kernel handle, closed on destruction. It can be moved into a new object but not
// assigned; reset() puts another handle into an existing one.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
    ~Handle() { reset(); }
    void reset(HANDLE other = nullptr) {
        // Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, while most
        // other calls here fail with null.
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = other;
    }
    // Gives up ownership: the caller must close the returned handle or pass it to another owner.
    HANDLE release() {
        HANDLE r = h;
        h = nullptr;
        return r;
    }
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
};

// An exclusive lock that is not recursive: a thread that acquires it twice blocks itself for good.
class Lock {
public:
    Lock() { InitializeSRWLock(&lock_); }
    void acquire() { AcquireSRWLockExclusive(&lock_); }
    void release() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_;
};

struct Guard {
    Lock& lock;
    explicit Guard(Lock& l) : lock(l) { lock.acquire(); }
    ~Guard() { lock.release(); }
};

// An unset variable gives nullopt, one set to nothing gives an empty string. The first call counts
// the terminator and the second does not, which the resize evens out: for a value of 4 characters
// n is 5 and got is 4.
std::optional<std::wstring> wide_env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return value;
}

// The inherited environment with the additions, as a sorted UTF-16 block. Names compare without
// letter case, as the system does.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    // The upper-case form serves only as the key; the entry itself keeps the spelling it came
    // with.
    auto upper = [](std::wstring s) {
        CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
        return s;
    };
    std::map<std::wstring, std::wstring> entries;   // upper-case name -> "Name=value"
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // Entries such as "=C:=C:\\" keep the leading "=" as part of their name.
            std::size_t eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            entries[upper(entry.substr(0, eq))] = entry;
        }
        FreeEnvironmentStringsW(block);
    }
    // An addition replaces the inherited entry of the same name, whatever its letter case. With
    // Path=C:\a inherited and PATH=C:\b added, both fall on the key PATH and only PATH=C:\b is
    // left.
    for (const auto& [name, value] : extra) entries[upper(widen(name))] = widen(name) + L"=" + widen(value);
    std::wstring out;
    for (const auto& [key, entry] : entries) {
        out += entry;
        out.push_back(L'\0');
    }
    // Each entry ends in a NUL and one more ends the block: A=1 and B=2 take 4 + 4 + 1 = 9
    // characters.
    out.push_back(L'\0');
    return out;
}

// Reads a pipe to its end on a thread of its own, into a shared buffer.
struct PipeReader {
    // Guards data, which the reading thread appends to while another thread may be calling take().
    Lock lock;
    std::string data;
    Handle pipe;
    Handle thread;

    static DWORD WINAPI main(void* self_) {
        auto* self = static_cast<PipeReader*>(self_);
        char buffer[65536];
        DWORD got = 0;
        // ReadFile fails once the last write end of the pipe is closed, which is the normal way
        // out of this loop. The read blocks without holding the lock, so take() is not held up by
        // a silent child.
        while (ReadFile(self->pipe.h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            Guard g(self->lock);
            self->data.append(buffer, got);
        }
        return 0;
    }
    // Takes ownership of read_end. The thread works through a pointer to this object, so the
    // object must stay at one address and outlive the thread.
    void begin(HANDLE read_end) {
        pipe.reset(read_end);
        thread.reset(CreateThread(nullptr, 0, &PipeReader::main, this, 0, nullptr));
        if (!thread) throw_last_error("CreateThread");
    }
    // Blocks until the reading thread has ended; a take() after it returns the last of the output.
    void finish() {
        if (thread) WaitForSingleObject(thread.h, INFINITE);
    }
    // The swap leaves the buffer empty, so each call returns only what has arrived since the one
    // before.
    std::string take() {
        Guard g(lock);
        std::string out;
        out.swap(data);
        return out;
    }
};

// A started child: its process, the job that holds it and its children, and the output readers.
struct Launched {
    Handle process;
    // Null unless launch() was asked for a job and could make one. No kill-on-close limit is set
    // on it, so closing this handle leaves the processes running.
    Handle job;
    DWORD pid = 0;
    // Held by pointer because the running thread keeps the reader's address, which moving a
    // Launched must not change. Both are null when the child was started without pipes.
    std::unique_ptr<PipeReader> out, err;
};

// The program `name` in the folders of PATH, in order, trying "name.exe" when the name has no
// extension. Unlike the system's own search (SearchPathW, and CreateProcessW given a bare name), it
// never looks in this program's folder or the current folder, nor in a relative PATH entry, where
// a planted powershell.exe or msedge.exe in a case or download folder would be taken.
std::optional<fs::path> search_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const fs::path program(widen(name));
    auto executable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    // A name with a folder or drive in it is not searched for: it must be absolute and name an
    // existing file exactly, with no ".exe" added. A form such as C:tool has a drive but is still
    // relative, so it is refused.
    if (program.has_parent_path() || program.has_root_name()) {
        if (program.is_absolute() && executable(program)) return program;
        return std::nullopt;
    }
    const auto path = wide_env(L"PATH");
    if (!path) return std::nullopt;
    // Going up to and including size() makes an empty PATH one empty entry, which is skipped. With
    // PATH C:\a;bin;C:\b and the name tool, the loop tries C:\a\tool.exe, passes over bin as
    // relative, then tries C:\b\tool.exe.
    for (std::size_t begin = 0; begin <= path->size();) {
        std::size_t end = path->find(L';', begin);
        if (end == std::wstring::npos) end = path->size();
        std::wstring entry = path->substr(begin, end - begin);
        begin = end + 1;
        // An entry may be written in quotes, which are not part of the folder's name.
        entry.erase(std::remove(entry.begin(), entry.end(), L'"'), entry.end());
        const fs::path folder(entry);
        if (entry.empty() || !folder.is_absolute()) continue;
        // A name with an extension is tried as it stands, then with .exe added: run.v2 is looked
        // for first as run.v2, then as run.v2.exe.
        if (program.has_extension() && executable(folder / program)) return folder / program;
        fs::path with_exe = folder / program;
        with_exe += L".exe";
        if (executable(with_exe)) return with_exe;
    }
    return std::nullopt;
}

// `pipes`: standard input from the null device, output and error piped here; `job`: the child and
// its descendants in a job, so that a time-out can end them all.
Launched launch(const ProcessSpec& spec, bool pipes, bool job, DWORD extra_flags) {
    if (spec.argv.empty()) throw std::invalid_argument("a child process needs a program");
    // CreateProcessW may write into the command line it is given, so this has to be a modifiable
    // string.
    std::wstring command = widen(windows_command_line(spec.argv));
    // The program itself is named to the system by its full path, found on PATH when given bare.
    const auto program = search_path(spec.argv[0]);
    // The search need not have left a system error behind, so the code is given outright.
    if (!program) throw_last_error(spec.argv[0], ERROR_FILE_NOT_FOUND);
    // Without additions the child inherits the environment as it is.
    std::wstring env = spec.env_extra.empty() ? std::wstring() : environment_block(spec.env_extra);
    std::wstring cwd = spec.cwd ? spec.cwd->wstring() : std::wstring();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // These own their handles from the start, so a throw further down closes whatever was opened
    // before it.
    Handle null_in, out_read, out_write, err_read, err_write;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes;
    // The attribute list keeps the address of this array and does not copy it. The array therefore
    // stands outside the block below and lives until CreateProcessW has read it.
    HANDLE inherited[3] = {};
    BOOL inherit_handles = FALSE;
    DWORD flags = extra_flags;
    if (!env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    // The child must not run before it is in the job, because a process it started in that gap
    // would stay outside and survive a time-out.
    if (job) flags |= CREATE_SUSPENDED;
    if (spec.hidden) flags |= CREATE_NO_WINDOW;

    if (pipes) {
        null_in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) throw_last_error("CreatePipe");
        out_read.reset(r);
        out_write.reset(w);
        if (!CreatePipe(&r, &w, &inherit, 0)) throw_last_error("CreatePipe");
        err_read.reset(r);
        err_write.reset(w);
        // Only the write ends go to the child; the read ends stay here.
        SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_in.h;
        startup.StartupInfo.hStdOutput = out_write.h;
        startup.StartupInfo.hStdError = err_write.h;
        // The child inherits these three handles and no other of this process.
        inherited[0] = null_in.h;
        inherited[1] = out_write.h;
        inherited[2] = err_write.h;
        SIZE_T size = 0;
        // This call is expected to fail: given no list, it only reports how many bytes a list with
        // one attribute needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) throw_last_error("InitializeProcThreadAttributeList");
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                       nullptr, nullptr))
            throw_last_error("UpdateProcThreadAttribute");
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        // The handle list narrows inheritance but does not turn it on, so this flag is needed as
        // well.
        inherit_handles = TRUE;
    }

    PROCESS_INFORMATION info{};
    BOOL ok = CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, inherit_handles, flags,
                             env.empty() ? nullptr : env.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
    // Read at once, because freeing the attribute list on the next line may change the thread's
    // last error.
    DWORD error = GetLastError();
    if (pipes) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data()));
    if (!ok) throw_last_error(spec.argv[0], error);

    Launched l;
    l.process.reset(info.hProcess);
    l.pid = info.dwProcessId;
    Handle thread(info.hThread);
    if (job) {
        l.job.reset(CreateJobObjectW(nullptr, nullptr));
        // A failure here is tolerated and the child runs outside the job; for that case run() also
        // ends the process directly.
        if (l.job) AssignProcessToJobObject(l.job.h, l.process.h);
        // Resumed whether or not the job could be made, since nothing else would wake the
        // suspended child.
        ResumeThread(thread.h);
    }
    if (pipes) {
        // The child has its own copies of the write ends. If this process kept either open, the
        // reader of that pipe would never see its end.
        out_write.reset();
        err_write.reset();
        l.out = std::make_unique<PipeReader>();
        l.err = std::make_unique<PipeReader>();
        // release() passes the read end to the reader, so that out_read does not close it a second
        // time.
        l.out->begin(out_read.release());
        l.err->begin(err_read.release());
    }
    return l;
}

// Meaningful only once the process has ended; a running one yields the system's "still active"
// code. Codes above INT_MAX turn negative: an access violation, 0xC0000005, is returned as
// -1073741819. The -1 for a failed query can therefore also be a real exit code.
int exit_code(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

// A running child with its exit code cached in code_, which lock_ guards so that poll(), wait()
// and kill() may come from different threads. Destroying the object stops the readers and closes
// the handles but leaves the child running.
class WinChild : public Child {
public:
    explicit WinChild(Launched l) : l_(std::move(l)) {}
    ~WinChild() override {
        // The readers' threads must end before their buffers go; they end when the child's
        // output closes, which for a long-lived child would be never, so stop reading instead.
        for (PipeReader* r : {l_.out.get(), l_.err.get()}) {
            // There are no readers when the child was started without capturing its output.
            if (!r) continue;
            CancelSynchronousIo(r->thread.h);
            r->pipe.reset();
            r->finish();
        }
    }
    std::optional<int> poll() override {
        Guard g(lock_);
        // A time-out of 0 only asks whether the process has ended. Once the code is stored, later
        // calls return it without asking the system.
        if (!code_ && WaitForSingleObject(l_.process.h, 0) == WAIT_OBJECT_0) code_ = exit_code(l_.process.h);
        return code_;
    }
    int wait() override {
        // Waits before taking the lock; otherwise a kill() from another thread would block until
        // the child ended by itself.
        WaitForSingleObject(l_.process.h, INFINITE);
        Guard g(lock_);
        if (!code_) code_ = exit_code(l_.process.h);
        return *code_;
    }
    void kill() override {
        Guard g(lock_);
        // Does not wait for the end: a following wait() or poll() picks up the exit code, 1 if
        // this call ended the child.
        if (!code_) TerminateProcess(l_.process.h, 1);
    }
    // Empty both when nothing has arrived since the last call and when the output is not captured.
    std::string take_out() override { return l_.out ? l_.out->take() : std::string(); }
    std::string take_err() override { return l_.err ? l_.err->take() : std::string(); }
    std::int64_t pid() const override { return l_.pid; }

private:
    Launched l_;
    Lock lock_;
    std::optional<int> code_;
};

// Owns a listening socket; the port is taken for as long as this object lives.
class WinPortHold : public Platform::PortHold {
public:
    explicit WinPortHold(SOCKET s) : s_(s) {}
    ~WinPortHold() override { closesocket(s_); }

private:
    SOCKET s_;
};

// The static's initialiser runs once, even with several threads arriving together. A failed start
// is remembered and not tried again.
bool sockets_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Takes a dotted IPv4 address or the word localhost and looks up no other name. The range check
// matters because the cast to 16 bits would turn port 70000 into 4464.
std::optional<sockaddr_in> ipv4_address(const std::string& host, int port) {
    if (port < 0 || port > 65535) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

// True only when the socket became ready in the direction asked for; a time-out, a select()
// failure and a failed connection all give false.
bool wait_socket(SOCKET s, bool for_write, milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Windows reports a failed connect in this set and not as writable. Watching it ends the wait
    // at once, without sitting out the time-out.
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    // Splits the time into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    int r = select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &failed, &tv);
    return r > 0 && FD_ISSET(s, &set);
}

// Called by EnumWindows once for each top-level window, with the address of list_windows()'s
// vector in param.
BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
    auto* windows = reinterpret_cast<std::vector<WindowInfo>*>(param);
    int length = GetWindowTextLengthW(hwnd);
    // TRUE asks for the next window, so one that is left out does not end the enumeration.
    if (length == 0) return TRUE;
    if (!IsWindowVisible(hwnd)) return TRUE;
    // One character more for the terminator. The title can change after it was measured, so the
    // count really copied sets the final size.
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    int got = GetWindowTextW(hwnd, title.data(), length + 1);
    title.resize(static_cast<std::size_t>(std::max(got, 0)));
    // Class names longer than 63 characters are cut, as a 64-character buffer gives them.
    wchar_t class_name[64] = {};
    GetClassNameW(hwnd, class_name, 64);
    WindowInfo info;
    // bring_to_front() turns this number back into the window handle.
    info.handle = reinterpret_cast<std::uintptr_t>(hwnd);
    info.class_name = narrow(class_name);
    info.title = narrow(title);
    info.visible = true;
    windows->push_back(std::move(info));
    return TRUE;
}

class WinPlatform : public Platform {
public:
    std::optional<std::string> env(const std::string& name) const override {
        auto v = wide_env(widen(name).c_str());
        if (!v) return std::nullopt;
        return narrow(*v);
    }

    // A variable that is set but empty counts as missing; joining the folder name to it would give
    // a relative path.
    fs::path user_data_dir() const override {
        auto local = wide_env(L"LOCALAPPDATA");
        if (local && !local->empty()) return fs::path(*local) / L"Quorvane";
        return home() / L"Quorvane";
    }

    fs::path temp_dir() const override {
        wchar_t buffer[MAX_PATH + 2];
        DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
        // Without a temporary folder from the system, the current folder serves.
        if (n == 0) return fs::current_path();
        return fs::path(std::wstring(buffer, n));
    }

    fs::path program_dir() const override {
        // Large enough for the longest path Windows allows, so the name is not cut at MAX_PATH.
        // The returned length leaves out the terminator.
        std::wstring buffer(32768, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        buffer.resize(n);
        return fs::path(buffer).parent_path();
    }

    std::vector<fs::path> program_files_dirs() const override {
        std::vector<fs::path> dirs;
        for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)"})
            if (auto v = wide_env(name); v && !v->empty()) dirs.emplace_back(*v);
        return dirs;
    }

    std::optional<std::uint64_t> available_ram() const override {
        MEMORYSTATUSEX status{};
        // The call fails unless the structure's size is filled in first.
        status.dwLength = sizeof status;
        if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
        return status.ullAvailPhys;
    }

    std::uint64_t free_disk(const fs::path& folder) const override {
        ULARGE_INTEGER caller{}, total{}, free{};
        if (!GetDiskFreeSpaceExW(folder.c_str(), &caller, &total, &free))
            throw fs::filesystem_error("free disk space", folder,
                                       std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        return free.QuadPart;
    }

    // A program of the windows subsystem started from the desktop has no standard handles.
    bool has_console() const override {
        // Null means that no handle was set, INVALID_HANDLE_VALUE that asking failed; neither can
        // be written to.
        auto present = [](DWORD which) {
            HANDLE h = GetStdHandle(which);
            return h != nullptr && h != INVALID_HANDLE_VALUE;
        };
        return present(STD_OUTPUT_HANDLE) && present(STD_ERROR_HANDLE);
    }

    std::int64_t current_pid() const override { return GetCurrentProcessId(); }

    // Runs the child to its end or to the time-out while two threads drain its output. Without
    // them, a child that filled a pipe would block on writing and never exit.
    ProcessResult run(const ProcessSpec& spec, milliseconds timeout) override {
        Launched l = launch(spec, true, true, 0);
        // NO_TIMEOUT and negative values wait without limit. Other values are capped one below
        // INFINITE, so that a very long time-out is not taken for none.
        DWORD wait = timeout == NO_TIMEOUT || timeout.count() < 0
                         ? INFINITE
                         : static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
        ProcessResult result;
        if (WaitForSingleObject(l.process.h, wait) == WAIT_TIMEOUT) {
            result.timed_out = true;
            // Ending the descendants too closes their copies of the pipes' write ends, which the
            // readers need closed before they can finish.
            if (l.job) TerminateJobObject(l.job.h, 1);
            TerminateProcess(l.process.h, 1);
            // Termination only begins with the call above; this waits until the process is really
            // gone.
            WaitForSingleObject(l.process.h, INFINITE);
        }
        // Both readers must finish before take(), or output still in the pipes would be lost.
        l.out->finish();
        l.err->finish();
        result.out = l.out->take();
        result.err = l.err->take();
        // After a time-out the process's own code would be the 1 it was terminated with, so -1 is
        // given and timed_out tells the cases apart.
        result.exit_code = result.timed_out ? -1 : exit_code(l.process.h);
        return result;
    }

    // No job is made here, so ending this child with kill() does not end processes it has started.
    std::unique_ptr<Child> start(const ProcessSpec& spec) override {
        return std::make_unique<WinChild>(launch(spec, spec.capture_output, false, 0));
    }

    void start_detached(const ProcessSpec& spec) override {
        // A hidden child keeps no console; a visible one gets none of this process's either.
        DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | (spec.hidden ? 0 : DETACHED_PROCESS);
        // Any start failure leads to the second attempt, a missing program included; if that fails
        // too, its exception goes to the caller. The returned handles are dropped at once, which
        // does not affect the child.
        try {
            launch(spec, false, false, flags);
        } catch (const std::system_error&) {
            // Inside a job that forbids breaking away, start without asking to.
            launch(spec, false, false, flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
        }
    }

    std::optional<fs::path> find_on_path(const std::string& name) const override { return search_path(name); }

    std::vector<WindowInfo> list_windows() override {
        std::vector<WindowInfo> windows;
        // EnumWindows returns only after its last callback, so passing the address of a local
        // vector is sound.
        EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
        return windows;
    }

    void bring_to_front(std::uintptr_t handle) override {
        HWND hwnd = reinterpret_cast<HWND>(handle);
        // Restoring comes first, because SetForegroundWindow does not bring a minimised window
        // back to its size.
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
    }

    std::optional<fs::path> find_browser() const override {
        // The folders are tried in this order and the first one that holds the browser wins, so a
        // machine-wide installation comes before one in the user's own folder.
        for (const wchar_t* name : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
            auto root = wide_env(name);
            if (!root || root->empty()) continue;
            fs::path edge = fs::path(*root) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
            // The overload with an error code turns an unreadable folder into "not found", so the
            // next one is still tried.
            std::error_code ec;
            if (fs::is_regular_file(edge, ec)) return edge;
        }
        return std::nullopt;
    }

    void open_default_browser(const std::string& url) override {
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }

    bool set_user_registry_value(const std::string& key, const std::string& name,
                                 const std::string& value) override {
        HKEY hkey = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                            nullptr, &hkey, nullptr) != ERROR_SUCCESS)
            return false;
        std::wstring data = widen(value);
        // The size is in bytes and includes the terminator, as REG_SZ expects: "ab" is stored as
        // (2 + 1) * 2 = 6 bytes.
        LONG r = RegSetValueExW(hkey, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(hkey);
        return r == ERROR_SUCCESS;
    }

    // Gives a proxy only when the user's settings both switch it on and name a server. A missing
    // key, a failed read or a value of the wrong type all count as switched off.
    std::optional<InternetProxy> internet_proxy() const override {
        const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
            return std::nullopt;
        // size goes in as the room available, 4 bytes, so a longer value makes the query fail and
        // does not overrun enabled.
        DWORD enabled = 0, type = 0, size = sizeof enabled;
        bool on = RegQueryValueExW(hkey, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled), &size) ==
                      ERROR_SUCCESS &&
                  type == REG_DWORD && enabled != 0;
        RegCloseKey(hkey);
        if (!on) return std::nullopt;
        InternetProxy proxy;
        proxy.server = user_registry_value(key, "ProxyServer").value_or("");
        proxy.bypass = user_registry_value(key, "ProxyOverride").value_or("");
        if (proxy.server.empty()) return std::nullopt;
        return proxy;
    }

    std::vector<std::string> system_certificates() const override {
        std::vector<std::string> out;
        for (const wchar_t* name : {L"ROOT", L"CA"}) {
            HCERTSTORE store = CertOpenSystemStoreW(0, name);
            if (!store) continue;
            PCCERT_CONTEXT cert = nullptr;
            // Each call frees the certificate passed in and returns the next, so the loop frees
            // nothing itself. Leaving it early would leak the current one. The encoded bytes are
            // copied before the next call frees them.
            while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
                out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
            CertCloseStore(store, 0);
        }
        return out;
    }

    // Reads in two steps, size then data, and accepts the two string types only. References such
    // as %NAME% in an expandable string are returned unexpanded. A value that outgrows the buffer
    // between the steps gives nullopt.
    std::optional<std::string> user_registry_value(const std::string& key, const std::string& name) const override {
        HKEY hkey = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                            nullptr, &hkey, nullptr) != ERROR_SUCCESS)
            return std::nullopt;
        std::wstring wide_name = widen(name);
        DWORD type = 0, size = 0;
        std::optional<std::string> value;
        if (RegQueryValueExW(hkey, wide_name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // size is in bytes. For "ab" stored with its terminator it is 6, so the buffer gets 3
            // + 1 = 4 characters and got goes in as 8.
            std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            if (RegQueryValueExW(hkey, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) ==
                ERROR_SUCCESS) {
                // Registry strings may be stored with or without a terminator, so the length comes
                // from got and trailing NULs are stripped: 6 bytes give 3 characters, then "ab".
                data.resize(got / sizeof(wchar_t));
                while (!data.empty() && data.back() == L'\0') data.pop_back();
                value = narrow(data);
            }
        }
        RegCloseKey(hkey);
        return value;
    }

    steady_clock::time_point now() const override { return steady_clock::now(); }

    void sleep(milliseconds d) override {
        // A negative duration cast to DWORD would become a wait of weeks, and INFINITE itself
        // would never return; the clamp rules out both.
        Sleep(static_cast<DWORD>(std::clamp<long long>(d.count(), 0, INFINITE - 1)));
    }

    void redirect_output(const fs::path& log_file) override {
        // Text still buffered belongs to the old destination, so it is written out before the
        // streams are reopened.
        std::fflush(stdout);
        std::fflush(stderr);
        // Text mode writes the platform's line end; "a" writes every line at the file's end, so a
        // second process may append to the same file meanwhile.
        if (!_wfreopen(log_file.c_str(), L"a", stdout) || !_wfreopen(log_file.c_str(), L"a", stderr))
            throw std::system_error(errno, std::generic_category(), utf8_text(log_file));
        // The runtime has no line buffering; unbuffered writes reach the file at every line end too.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        // Children are started with an explicit list of handles, so they never inherit these.
        SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
        // has_console() reads these system slots, so from here on it looks at the log's handles.
        SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
    }

    // Blocks until the cleanup command has ended, since run() is given no limit.
    void stop_profile_browsers(const std::string& profile) override {
        // Its output is thrown away and its exit status not looked at; a failure to start it is not
        // caught here.
        (void)run(profile_cleanup_command(profile), NO_TIMEOUT);
    }

    // Returns the status of one plain GET, whatever it is: a 404 is a result, while nullopt means
    // that no well-formed answer came. The time-out applies to each wait separately, so the whole
    // call can take longer.
    std::optional<int> http_status(const std::string& host, int port, const std::string& path,
                                   milliseconds timeout) override {
        if (!sockets_ready()) return std::nullopt;
        auto address = ipv4_address(host, port);
        if (!address) return std::nullopt;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return std::nullopt;
        // Closes the socket on every way out below.
        struct Closer {
            SOCKET s;
            ~Closer() { closesocket(s); }
        } closer{s};
        // Blocking calls could not be bounded by the time-out; this way each one returns at once
        // and wait_socket() does the waiting.
        u_long non_blocking = 1;
        ioctlsocket(s, FIONBIO, &non_blocking);
        if (connect(s, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
            // WSAEWOULDBLOCK here means that the connection is under way. It is settled when the
            // socket turns writable, and SO_ERROR then holds its outcome.
            if (WSAGetLastError() != WSAEWOULDBLOCK || !wait_socket(s, true, timeout)) return std::nullopt;
            int error = 0;
            int size = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
                return std::nullopt;
        }
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        std::size_t sent = 0;
        // One send() may take only part of the request, so the rest is offered again from where it
        // stopped.
        while (sent < request.size()) {
            int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
                if (!wait_socket(s, true, timeout)) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        std::string head;
        // Only the status line is needed. The size limit ends the loop for a peer that sends data
        // without a line end.
        while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
            if (!wait_socket(s, false, timeout)) return std::nullopt;
            char buffer[1024];
            int n = recv(s, buffer, sizeof buffer, 0);
            // Readiness is only a hint: the read can still find nothing, and then the wait starts
            // again.
            if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            if (n <= 0) return std::nullopt;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.rfind("HTTP/", 0) != 0) return std::nullopt;
        std::size_t blank = head.find(' ');
        // For "HTTP/1.1 200 OK" the blank is at 8 and the digits at 9 to 11, so at least 12
        // characters are needed.
        if (blank == std::string::npos || blank + 4 > head.size()) return std::nullopt;
        int status = 0;
        for (std::size_t i = blank + 1; i < blank + 4; ++i) {
            if (head[i] < '0' || head[i] > '9') return std::nullopt;
            // Builds the number digit by digit: 2, then 20, then 200.
            status = status * 10 + (head[i] - '0');
        }
        return status;
    }

    // Null on any failure, a port in use included. The socket listens but accepts nothing; it only
    // keeps the port occupied until the returned object is destroyed.
    std::unique_ptr<PortHold> hold_port(const std::string& host, int port) override {
        if (!sockets_ready()) return nullptr;
        auto address = ipv4_address(host, port);
        if (!address) return nullptr;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return nullptr;
        // A child with a copy of the socket would keep the port taken after the hold is gone.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        BOOL yes = TRUE;
        // Must come before bind(). It keeps other sockets from binding the same port, even with
        // SO_REUSEADDR set.
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
        if (bind(s, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 || listen(s, 16) != 0) {
            closesocket(s);
            return nullptr;
        }
        return std::make_unique<WinPortHold>(s);
    }

private:
    // The two parts of the fallback are joined as text, "C:" and "\Users\x" giving C:\Users\x. The
    // current folder is the last resort.
    static fs::path home() {
        if (auto profile = wide_env(L"USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
        auto drive = wide_env(L"HOMEDRIVE"), path = wide_env(L"HOMEPATH");
        if (drive && path) return fs::path(*drive + *path);
        return fs::current_path();
    }
};

}  // namespace

std::unique_ptr<Platform> make_native() { return std::make_unique<WinPlatform>(); }

// strftime returns 0 when the result does not fit in the 256 characters, so an overlong format
// gives an empty string. Microsoft's localtime_s takes the result first and the time second.
std::string local_time(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[256];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// Changes both the runtime's copy and the process environment, so env() sees the value and
// children inherit it. An empty value removes the variable.
void set_env(const std::string& name, const std::string& value) {
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

PathStyle path_style() { return PathStyle::windows; }

// A query that fails leaves its fields as ProcessUsage initialises them.
ProcessUsage process_usage() {
    ProcessUsage usage;
    FILETIME created, ended, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
        // 100 ns ticks.
        auto ms = [](const FILETIME& t) {
            // Joins the two 32-bit halves, then divides by the 10,000 ticks in a millisecond:
            // 25,000 ticks give 2.5 ms.
            return ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
        };
        usage.user_ms = ms(user);
        usage.system_ms = ms(kernel);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        usage.peak_resident_bytes = memory.PeakWorkingSetSize;
        usage.resident_bytes = memory.WorkingSetSize;
    }
    return usage;
}

}  // namespace qv::platform
