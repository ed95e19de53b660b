#include "platform/linux/command_line.h"

#include "platform/linux/getopt_long.h"
#include "platform/linux/system.h"

#include <cstdio>
#include <cstdlib>

namespace Linux {

namespace {

constexpr const char* SHORT_OPTIONS = "A:B:C:D:E:F:G:H:l:t:s:he:SM:c:";

constexpr GetOptLong::Option LONG_OPTIONS[] = {
    {"uartA", true, 'A'},
    {"uartB", true, 'B'},
    {"uartC", true, 'C'},
    {"uartD", true, 'D'},
    {"uartE", true, 'E'},
    {"uartF", true, 'F'},
    {"uartG", true, 'G'},
    {"uartH", true, 'H'},
    {"uartI", true, 'I'},
    {"log-directory", true, 'l'},
    {"terrain-directory", true, 't'},
    {"storage-directory", true, 's'},
    {"module-directory", true, 'M'},
    {"defaults", true, 'd'},
    {"cpu-affinity", true, 'c'},
    {"board", true, 'b'},
    {"help", false, 'h'},
};

void print_usage()
{
    printf("Usage: -A uartAPath -B uartBPath -C uartCPath -D uartDPath -E uartEPath -F uartFPath -G uartGpath "
           "-H uartHpath -I uartIpath\n"
           "Options:\n"
           "\tserial:\n"
           "                    -A /dev/ttyO4\n"
           "\t                  -B /dev/ttyS1\n"
           "\tnetworking tcp:\n"
           "\t                  -C tcp:192.0.2.10:1243:wait\n"
           "\t                  -A tcp:192.0.2.10:5678\n"
           "\t                  -A udp:192.0.2.1:14550\n"
           "\tnetworking UDP:\n"
           "\t                  -A udp:192.0.2.255:14550:bcast\n"
           "\t                  -A udpin:0.0.0.0:14550\n"
           "\tcustom log path:\n"
           "\t                  --log-directory /var/Qarn/logs\n"
           "\t                  -l /var/Qarn/logs\n"
           "\tcustom terrain path:\n"
           "\t                   --terrain-directory /var/Qarn/terrain\n"
           "\t                   -t /var/Qarn/terrain\n"
           "\tcustom storage path:\n"
           "\t                   --storage-directory /var/Qarn/storage\n"
           "\t                   -s /var/Qarn/storage\n"
           "\tmodule support:\n"
           "\t                   --module-directory %s\n"
           "\t                   -M %s\n"
           "\tcpu affinity:\n"
           "\t                   --cpu-affinity 1 (single cpu) or 1,3 (multiple cpus) or 1-3 (range of cpus)\n"
           "\t                   -c 1 (single cpu) or 1,3 (multiple cpus) or 1-3 (range of cpus)\n"
           "\tboard, only where its model cannot be read or is not known:\n"
           "\t                   --board 4 (a Raspberry Pi 4) or 1, 2, 3, or a model such as \"Zero 2 W\"\n",
           DEFAULT_MODULE_DIRECTORY, DEFAULT_MODULE_DIRECTORY);
}

cpu_set_t parse_affinity(const char* text)
{
    const std::optional<cpu_set_t> cpus = Util::parse_cpu_set(text);
    if (!cpus) {
        fprintf(stderr, "Could not parse cpu affinity: %s\n", text);
        exit_now(EXIT_FAILURE);
    }
    return *cpus;
}

/// On standard error, where every failure is said: standard output may be the console's link.
[[noreturn]] void refuse_option(const GetOptLong& parser, int option)
{
    const std::string_view written = parser.written();
    const int length = static_cast<int>(written.size());
    if (option != GetOptLong::INVALID) {
        fprintf(stderr, "Unknown option '%c'\n", option); // a letter that the parser takes, but nothing here
    } else if (parser.fault() == GetOptLong::Fault::MISSING_ARGUMENT) {
        fprintf(stderr, "Option '%.*s' needs an argument\n", length, written.data());
    } else if (parser.fault() == GetOptLong::Fault::UNWANTED_ARGUMENT) {
        fprintf(stderr, "Option '%.*s' takes no argument\n", length, written.data());
    } else {
        fprintf(stderr, "Unknown option '%.*s'\n", length, written.data());
    }
    exit_now(EXIT_FAILURE);
}

void apply_option(CommandLine& line, const GetOptLong& parser, int option)
{
    const char* const argument = parser.argument();
    if (option >= 'A' && option <= 'I') {
        line.slot_paths[option - 'A'] = argument;
        return;
    }
    switch (option) {
    case 'l':
        line.paths.log_directory = argument;
        break;
    case 't':
        line.paths.terrain_directory = argument;
        break;
    case 's':
        line.paths.storage_directory = argument;
        break;
    case 'd':
        line.paths.defaults_file = argument;
        break;
    case 'M':
        line.module_directory = argument;
        break;
    case 'c':
        line.cpu_affinity = parse_affinity(argument);
        break;
    case 'b':
        line.named_board = argument;
        break;
    case 'h':
        print_usage();
        exit_now(EXIT_SUCCESS);
    default:
        refuse_option(parser, option);
    }
}

} // namespace

CommandLine parse_command_line(int argc, char* const argv[])
{
    CommandLine line;
    GetOptLong parser(argc, argv, SHORT_OPTIONS, LONG_OPTIONS);
    for (int option = parser.next(); option != GetOptLong::END; option = parser.next()) {
        apply_option(line, parser, option);
    }
    line.first_unused_argument = parser.index();
    return line;
}

} // namespace Linux
