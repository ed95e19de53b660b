// The libFuzzer program behind tools/fuzz. FUZZ_TARGET names the target; without it the names are listed. With
// FUZZ_FINDINGS, a folder, each distinct failure is kept there and the run goes on; otherwise the first one ends it.
#include "core/internal_error/internal_error.h"
#include "tests/fuzz/runner.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sys/mman.h>

// The compiler's edge counters, which libFuzzer reads after each input.
extern "C" uint8_t __start___sancov_cntrs[];
extern "C" uint8_t __stop___sancov_cntrs[];

namespace {

const std::span counters(__start___sancov_cntrs, __stop___sancov_cntrs);
uint8_t* shared_counters = nullptr;
std::optional<fuzz::Runner> runner;
uint32_t errors_to_trace = 0;

/// Only whether an edge was taken: how often says no more than how long the vehicle ran.
[[clang::no_sanitize("coverage", "address", "undefined")]] void hand_back_coverage()
{
    for (ptrdiff_t i = 0; i < __stop___sancov_cntrs - __start___sancov_cntrs; i++) {
        shared_counters[i] = __start___sancov_cntrs[i] != 0;
    }
}

/// Tells one fault from another by the first few of our own source lines in its report.
std::string name_of_finding(const std::string& report)
{
    constexpr int LINES_COMPARED = 4;
    static const std::regex source_line(R"(\w+\.cpp:\d+)");
    std::string lines;
    auto match = std::sregex_iterator(report.begin(), report.end(), source_line);
    for (int count = 0; count < LINES_COMPARED && match != std::sregex_iterator(); count++) {
        lines += match++->str();
    }
    return std::to_string(uint32_t(std::hash<std::string>()(lines.empty() ? report : lines)));
}

void keep_finding(std::span<const uint8_t> input, const std::string& report)
{
    const char* const folder = std::getenv("FUZZ_FINDINGS");
    if (folder == nullptr) {
        std::fprintf(stderr, "%s\n", report.c_str());
        runner.reset();
        std::_Exit(1);
    }
    const std::string path = std::string(folder) + "/" + std::getenv("FUZZ_TARGET") + "." + name_of_finding(report);
    std::ofstream(path).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    std::ofstream(path + ".txt") << report;
}

} // namespace

// The linker routes QX_InternalError::error through here, because the registry itself keeps only a line number.
void record_internal_error(QX_InternalError*, QX_InternalError::error_t,
                           uint16_t) asm("__real__ZN16QX_InternalError5errorENS_7error_tEt");
void trace_internal_error(QX_InternalError*, QX_InternalError::error_t,
                          uint16_t) asm("__wrap__ZN16QX_InternalError5errorENS_7error_tEt");

void trace_internal_error(QX_InternalError* registry, QX_InternalError::error_t code, uint16_t line)
{
    if ((errors_to_trace & uint32_t(code) & ~registry->errors()) != 0) {
        __sanitizer_print_stack_trace();
    }
    record_internal_error(registry, code, line);
}

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0:handle_abort=1:handle_sigill=1:quarantine_size_mb=1:malloc_context_size=0:allocator_may_"
           "return_null=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* const name = std::getenv("FUZZ_TARGET");
    const std::vector<fuzz::Target> targets = fuzz::all_targets();
    const auto target =
        std::find_if(targets.begin(), targets.end(), [&](const auto& each) { return name && each.name == name; });
    if (target == targets.end()) {
        for (const fuzz::Target& each : targets) {
            std::puts(each.name.c_str());
        }
        std::exit(name != nullptr);
    }
    if (!fuzz::Runner::can_confine()) {
        fuzz::fail("Fuzzing needs root, user namespaces or Landlock, to confine the vehicle to a scratch folder");
    }

    // Starts the symbolizer while it can still be found. The confined processes inherit the pipes to it.
    char symbol[100];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(keep_finding), "%f", symbol, sizeof symbol);

    shared_counters = static_cast<uint8_t*>(
        mmap(nullptr, counters.size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    errors_to_trace = ~target->proper_errors;
    runner.emplace(*target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The failures are the forked processes', and libFuzzer's own report of them would only be noise.
    __sanitizer_set_death_callback(nullptr);
    std::memset(shared_counters, 0, counters.size());
    if (const auto report = runner->play({data, size}, hand_back_coverage)) {
        keep_finding({data, size}, *report);
    }
    std::memcpy(counters.data(), shared_counters, counters.size());
    return 0;
}
