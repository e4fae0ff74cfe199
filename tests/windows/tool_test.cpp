// scribon-eventlog.exe run as an installer would run it, against the
// registry of a fresh Wine prefix: each step runs the real program and
// checks its exit status, its output and what it left in the registry.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support.h"

namespace scribon_test {
namespace {

// The tests start scribon-eventlog.exe as a child process and judge it by its exit code, its
// printed text and the registry, which they read themselves. Tool builds the command line,
// collects both output streams through one pipe and returns them with the exit code, which stays
// 0xFFFFFFFF if the program could not be started. The registry outlives each run, so later runs
// see what earlier ones left, and the tests keep to log names of their own apart from Application.
struct ToolRun {
    DWORD exit = 0xFFFFFFFF;
    std::string out;  // standard output and standard error, as UTF-8
};

std::wstring Beside(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, length);
    // With no separator in the path, find_last_of gives npos, npos + 1 wraps to 0, and the bare
    // name is returned.
    return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

// Runs the tool with the arguments (already quoted as a command line).
ToolRun Tool(const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ToolRun run;
    if (!CreatePipe(&read, &write, &inherit, 0)) return run;
    // Both pipe ends were created inheritable, but the child needs only the one it writes to.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // STARTF_USESTDHANDLES replaces all three standard handles, so the input has to be passed on
    // as well.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring commandLine = L"\"" + Beside(L"scribon-eventlog.exe") + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, so it gets the buffer of a local string.
    // With no application name given, the program is taken from the quoted first part.
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // Must come before the reading: while this process holds a write end open, ReadFile would
    // never see the end of the output.
    CloseHandle(write);
    if (started) {
        char buffer[4096];
        DWORD got;
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) run.out.append(buffer, got);
        // Waits only after the pipe is drained, because a child that prints more than the pipe
        // holds would block and never exit.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exit);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read);
    return run;
}

TEST(EventLogTool, RegistersListsAndRemoves) {
    // The step keeps only a pointer to this text, so the string has to outlive the table.
    const std::wstring removeLongSource = L"remove-source " + std::wstring(213, L's');
    // The order matters, as each step works on what the earlier ones left. The logs step finds 3
    // sources in Shop: Shop Billing, the one with the accented name, and Shop itself. After Shop
    // Billing is removed, remove-log reports 2.
    struct Step {
        const wchar_t* arguments;
        // 0 is success, 1 an operation that was refused, 2 a command line that could not be
        // parsed.
        DWORD exit;
        const char* output;  // a part of what it prints
    } steps[] = {
        {L"register-source \"Shop Billing\" --log Shop", 0, "registered source Shop Billing with log Shop"},
        {L"register-source \"SHOP BILLING\" -l shop", 0, "the source Shop Billing is already registered with log Shop"},
        {L"register-source \"Shop Billing\" --log Elsewhere", 1, "error 183 (ERROR_ALREADY_EXISTS)"},
        {L"register-source Plain", 0, "registered source Plain with log Application"},
        {L"register-source \"Caf\u00e9 \u2615\" --log Shop", 0, "registered source Caf\xc3\xa9 \xe2\x98\x95 with log Shop"},
        {L"register-source \"\" --log Shop", 1, "error 87 (ERROR_INVALID_PARAMETER)"},
        {L"register-source Back\\slash", 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"register-source Starred --log Star*Log", 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"register-source Reserved --log AppEvent", 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"register-source Eight --log ApplicatOther", 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"register-source Shop --log Application", 1, "error 183 (ERROR_ALREADY_EXISTS)"},
        {L"sources shop", 0, "Shop Billing  Shop"},
        {L"sources NoSuchLog", 1, "error 1168 (ERROR_NOT_FOUND): no log named NoSuchLog"},
        {L"logs", 0, "      3  20971520    0"},
        {L"remove-source \"shop billing\"", 0, "removed source Shop Billing from log Shop; its entries stay in the log"},
        {L"remove-source \"Shop Billing\"", 1, "error 1168 (ERROR_NOT_FOUND): no source named Shop Billing"},
        {L"remove-source Shop", 1, "it goes only with its log (remove-log Shop)"},
        {L"remove-source Shop\\Caf\u00e9", 1, "error 123 (ERROR_INVALID_NAME)"},
        {removeLongSource.c_str(), 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"remove-source \"\"", 1, "error 87 (ERROR_INVALID_PARAMETER)"},
        {L"remove-log Application", 1, "the standard log Application cannot be removed"},
        {L"remove-log \"\"", 1, "the standard log Application cannot be removed"},
        {L"remove-log ..\\Shop", 1, "error 123 (ERROR_INVALID_NAME)"},
        {L"remove-log SHOP", 0, "removed log Shop with 2 sources"},
        {L"remove-log Shop", 1, "error 1168 (ERROR_NOT_FOUND): no log named Shop"},
        {L"", 2, "A subcommand is required"},
        {L"register-source", 2, "SOURCE is required"},
        {L"logs --bogus", 2, "see --help"},
    };
    for (const Step& step : steps) {
        const std::wstring arguments = step.arguments;
        SCOPED_TRACE(std::string(arguments.begin(), arguments.end()));  // ASCII enough for a trace
        const ToolRun run = Tool(step.arguments);
        EXPECT_EQ(run.exit, step.exit) << run.out;
        EXPECT_NE(run.out.find(step.output), std::string::npos) << run.out;
    }
    EXPECT_FALSE(KeyExists(u"Shop"));
    // The refused attempt to register Shop Billing with another log must not have created that
    // log.
    EXPECT_FALSE(KeyExists(u"Elsewhere"));
    EXPECT_TRUE(KeyExists(u"Application\\Plain"));
    EXPECT_TRUE(KeyExists(u"Application"));
}

// What the tool registers is what LogInformation would have: the message
// file is Scribon.dll beside the tool, and the DLL then writes under the
// source without touching the registry, as an ordinary user must.
TEST(EventLogTool, RegistrationIsTheLibrarys) {
    const ToolRun run = Tool(L"register-source Installed --log InstallLog");
    ASSERT_EQ(run.exit, 0u) << run.out;
    const std::u16string dll = U(Beside(L"Scribon.dll"));
    // A new log also gets a source with its own name, registered with the same values.
    for (const char16_t* key : {u"InstallLog\\Installed", u"InstallLog\\InstallLog"}) {
        DWORD type = 0;
        EXPECT_EQ(ReadString(key, L"EventMessageFile", &type), dll);
        EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
        EXPECT_EQ(ReadDword(key, L"TypesSupported"), 7u);
    }
    EXPECT_EQ(ReadMultiString(u"InstallLog", L"Sources").size(), 2u);
    // 0x1400000 is 20 * 1,048,576 = 20,971,520 bytes, the figure the logs command prints in the
    // test above.
    EXPECT_EQ(ReadDword(u"InstallLog", L"MaxSize"), 0x1400000u);
    EXPECT_EQ(ReadDword(u"InstallLog", L"Retention"), 0u);

    // No log is named, so the source would have gone to Application; that is where its absence is
    // checked.
    const ToolRun named = Tool(L"register-source Elsewhere --message-file C:\\nowhere\\Scribon.dll");
    EXPECT_EQ(named.exit, 1u);
    EXPECT_NE(named.out.find("no message file C:\\nowhere\\Scribon.dll"), std::string::npos) << named.out;
    EXPECT_FALSE(KeyExists(u"Application\\Elsewhere"));
}

// Removing takes the registration mutex with the library's bounded wait.
TEST(EventLogTool, HeldRegistrationMutexFailsAfterTheWait) {
    ASSERT_EQ(Tool(L"register-source Waiting --log WaitLog").exit, 0u);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        // The name must be exactly the one the tool waits for, or the two would never meet and the
        // removal would succeed at once.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\Scribon.EventLogRegistration");
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(held);
        // Only the thread that owns a mutex can release it, so the holder stays here until it is
        // told to let go.
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // Otherwise the tool could start before the mutex is taken.
    WaitForSingleObject(held, INFINITE);
    const ToolRun run = Tool(L"remove-source Waiting");
    // The mutex is released and the thread joined before the checks, since the last removal needs
    // the mutex free.
    SetEvent(release);
    holder.join();
    CloseHandle(held);
    CloseHandle(release);
    EXPECT_EQ(run.exit, 1u);
    EXPECT_NE(run.out.find("error 1501 (ERROR_EVENTLOG_CANT_START)"), std::string::npos) << run.out;
    EXPECT_TRUE(KeyExists(u"WaitLog\\Waiting"));
    // The same command now succeeds, so the held mutex was all that stood in its way.
    EXPECT_EQ(Tool(L"remove-source Waiting").exit, 0u);
    EXPECT_FALSE(KeyExists(u"WaitLog\\Waiting"));
}

}  // namespace
}  // namespace scribon_test
