#include "platform/linux/util.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Linux {

namespace {

constexpr int DEFAULT_RPI_VERSION = 2;

struct Processor {
    const char* name = nullptr;
    const char* description = nullptr;
    int rpi_version = 0;
};

constexpr Processor PROCESSORS[] = {
    {"BCM2708", "Raspberry Pi 1 with BCM2708!", 1},
    {"BCM2709", "Raspberry Pi 2/3 with BCM2709!", 2},
    {"BCM2711", "Raspberry Pi 4 with BCM2711!", 4},
};

/// The Zero and the Compute Module carry their generation after the series name ("Raspberry Pi Zero 2 W",
/// "Raspberry Pi Compute Module 4"), and a Zero 2 or a Compute Module 4 must not be taken for a first model: its
/// registers lie elsewhere, and the first model's address is plain memory there.
const char* skip_series(const char* after_name)
{
    constexpr const char* SERIES[] = {" Zero", " Compute Module"};
    for (const char* const series : SERIES) {
        if (strncmp(after_name, series, strlen(series)) == 0) {
            return after_name + strlen(series);
        }
    }
    return after_name;
}

std::optional<int> version_from_model()
{
    constexpr size_t NUMBER_OFFSET = sizeof("Raspberry Pi") - 1;
    char model[50] = {};
    board::read_file("/sys/firmware/devicetree/base/model", model, sizeof(model) - 1);
    model[strcspn(model, "\n")] = '\0';

    if (strlen(model) < NUMBER_OFFSET) {
        return std::nullopt;
    }
    const char* const after_name = model + NUMBER_OFFSET;
    if (sscanf(after_name, "%*d") == EOF) {
        return std::nullopt;
    }
    int number = 0; // the first models, the first Zero and the first Compute Module have none
    sscanf(skip_series(after_name), "%d", &number);
    if (number == 5 || number == 500) {
        // Its pins sit behind a bridge chip, and every address that this driver knows is plain memory there.
        QX_HAL::panic("%s: its GPIO cannot be driven", model);
    }
    const int version = number > 3 ? 4 : std::clamp(number, 1, 2);
    printf("%s. (intern: %d)\n", model, version);
    return version;
}

/// The processor that /proc/cpuinfo names, or null.
const Processor* get_hw_arm32()
{
    char text[16384] = {};
    board::read_file("/proc/cpuinfo", text, sizeof(text) - 1);
    char* rest = text;
    while (const char* const line = strsep(&rest, "\n")) {
        for (const Processor& processor : PROCESSORS) {
            if (strstr(line, "Hardware") != nullptr && strstr(line, processor.name) != nullptr) {
                return &processor;
            }
        }
    }
    return nullptr;
}

int detect_rpi_version()
{
    if (const std::optional<int> version = version_from_model()) {
        return *version;
    }
    if (const Processor* const processor = get_hw_arm32()) {
        puts(processor->description);
        return processor->rpi_version;
    }
    fputs("Could not detect RPi version, defaulting to 2/3\n", stderr);
    return DEFAULT_RPI_VERSION;
}

/// False when the line is missing or empty.
bool read_first_line(const char* path, char* line, int size)
{
    FILE* const file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    if (fgets(line, size, file) == nullptr) {
        line[0] = '\0';
    }
    fclose(file);
    line[strcspn(line, "\n")] = '\0';
    return line[0] != '\0';
}

std::optional<unsigned long> parse_cpu_number(const char*& text)
{
    if (isdigit(static_cast<unsigned char>(*text)) == 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long number = strtoul(text, &end, 10);
    text = end;
    return number;
}

} // namespace

void Util::init(int argc, char* const* argv)
{
    _argc = argc;
    _argv = argv;
}

void Util::commandline_arguments(uint8_t& argc, char* const*& argv)
{
    argc = static_cast<uint8_t>(std::min(_argc, UINT8_MAX));
    argv = _argv;
}

bool Util::get_system_id(char* text)
{
    uint8_t length = SYSTEM_ID_SIZE - 1;
    get_system_id_unformatted(reinterpret_cast<uint8_t*>(text), length);
    text[length] = '\0';
    return true;
}

bool Util::get_system_id_unformatted(uint8_t* buffer, uint8_t& length)
{
    char found[UINT8_MAX + 1] = {};
    const bool known = read_first_line("/etc/machine-id", found, sizeof(found)) ||
                       read_first_line("/var/lib/dbus/machine-id", found, sizeof(found)) ||
                       (gethostname(found, sizeof(found) - 1) == 0 && found[0] != '\0');
    const char* const id = known ? found : "linux-unknown";
    length = static_cast<uint8_t>(std::min<size_t>(strlen(id), length));
    memcpy(buffer, id, length);
    return true;
}

std::optional<cpu_set_t> Util::parse_cpu_set(const char* text)
{
    cpu_set_t cpus{};
    for (;; text++) {
        const std::optional<unsigned long> first = parse_cpu_number(text);
        const std::optional<unsigned long> last = *text == '-' ? parse_cpu_number(++text) : first;
        if (!first || !last) {
            return std::nullopt;
        }
        for (unsigned long cpu = *first; cpu <= *last && cpu < CPU_SETSIZE; cpu++) {
            CPU_SET(cpu, &cpus);
        }
        if (*text != ',') {
            return *text == '\0' ? std::optional(cpus) : std::nullopt;
        }
    }
}

int UtilRPI::get_rpi_version() const
{
    if (_rpi_version == 0) {
        _rpi_version = detect_rpi_version();
    }
    return _rpi_version;
}

} // namespace Linux
