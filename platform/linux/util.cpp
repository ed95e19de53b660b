#include "platform/linux/util.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

namespace Linux {

namespace {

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

constexpr std::string_view RPI_NAME = "Raspberry Pi";

/// The Zero and the Compute Module carry their generation after the series name ("Raspberry Pi Zero 2 W",
/// "Raspberry Pi Compute Module 4"), and a Zero 2 or a Compute Module 4 must not be taken for a first model: its
/// registers lie elsewhere, and the first model's address is plain memory there.
std::string_view skip_series(std::string_view after_name, bool& in_series)
{
    constexpr std::string_view SERIES[] = {" Zero", " Compute Module"};
    for (const std::string_view series : SERIES) {
        if (after_name.starts_with(series)) {
            in_series = true;
            return after_name.substr(series.size());
        }
    }
    return after_name;
}

/// The generation of the peripherals of a Raspberry Pi that a model text such as "Raspberry Pi 4 Model B Rev 1.4"
/// names, or nothing when it names no model that is known. Any other model could keep other memory, or another device,
/// where a known one has its GPIO, and is not guessed at.
std::optional<int> version_of_model(std::string_view model)
{
    if (!model.starts_with(RPI_NAME)) {
        return std::nullopt;
    }
    bool in_series = false;
    std::string_view rest = skip_series(model.substr(RPI_NAME.size()), in_series);
    if (!rest.starts_with(' ') && !rest.empty()) {
        return std::nullopt;
    }
    const size_t digits = rest.empty() ? 0 : std::min(rest.find_first_not_of("0123456789", 1), rest.size()) - 1;
    if (digits == 0) {
        // The first models ("Raspberry Pi Model B Plus"), the first Zero and the first Compute Module have no number.
        return in_series || rest.starts_with(" Model") ? std::optional(1) : std::nullopt;
    }
    const std::string_view number = rest.substr(1, digits);
    if (number == "5" || number == "500") {
        // Its pins sit behind a bridge chip, and every address that this driver knows is plain memory there.
        QX_HAL::panic("%.*s: its GPIO cannot be driven", static_cast<int>(model.size()), model.data());
    }
    constexpr struct {
        std::string_view number;
        int version;
    } KNOWN[] = {{"1", 1}, {"2", 2}, {"3", 2}, {"4", 4}, {"400", 4}};
    for (const auto& known : KNOWN) {
        if (known.number == number) {
            return known.version;
        }
    }
    return std::nullopt;
}

/// The model that the device tree names, without its line's end; empty when there is none.
std::string_view read_model(std::span<char> text)
{
    const ssize_t length = board::read_file("/sys/firmware/devicetree/base/model", text.data(), text.size());
    const std::string_view model(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
    // The device tree ends the text with a zero byte.
    return model.substr(0, model.find_first_of(std::string_view("\n\0", 2)));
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

/// A named board may be a model text or its number alone: "4", "Zero 2 W", "Raspberry Pi Compute Module 4".
std::optional<int> version_of_named_board(std::string_view named)
{
    if (named.starts_with(RPI_NAME)) {
        return version_of_model(named);
    }
    char model[64];
    const int length = snprintf(model, sizeof(model), "%.*s %.*s", static_cast<int>(RPI_NAME.size()), RPI_NAME.data(),
                                static_cast<int>(named.size()), named.data());
    return length > 0 && size_t(length) < sizeof(model) ? version_of_model({model, size_t(length)}) : std::nullopt;
}

/// Where the model or the processor is not known, the vehicle writes to no address until the user names the board. The
/// written behaviour takes such a board for a Pi 2/3, whose GPIO address may be other memory, or another device, on it.
int detect_rpi_version(const char* named_board)
{
    std::optional<int> named;
    if (named_board != nullptr) {
        named = version_of_named_board(named_board);
        if (!named) {
            QX_HAL::panic("--board=%s names no Raspberry Pi that this vehicle knows: give 1, 2, 3 or 4", named_board);
        }
    }
    char text[64] = {};
    const std::string_view model = read_model(text);
    // A model text that is just the series' name says nothing of the generation; the processor may.
    const std::optional<int> found = model.size() > RPI_NAME.size() ? version_of_model(model) : std::nullopt;
    if (found) {
        if (named && *named != *found) {
            QX_HAL::panic("--board=%s is not this board, which is a %.*s", named_board, static_cast<int>(model.size()),
                          model.data());
        }
        printf("%.*s. (intern: %d)\n", static_cast<int>(model.size()), model.data(), *found);
        return *found;
    }
    if (const Processor* const processor = model.empty() || model == RPI_NAME ? get_hw_arm32() : nullptr) {
        if (named && *named != processor->rpi_version) {
            QX_HAL::panic("--board=%s is not this board, which is a %s", named_board, processor->description);
        }
        puts(processor->description);
        return processor->rpi_version;
    }
    if (named) {
        printf("Board named %s on the command line. (intern: %d)\n", named_board, *named);
        return *named;
    }
    if (model.empty()) {
        QX_HAL::panic("Could not detect RPi version: no board model can be read. Name the board with --board");
    }
    QX_HAL::panic("Could not detect RPi version: %.*s is no Raspberry Pi that this vehicle knows. Name the board with "
                  "--board",
                  static_cast<int>(model.size()), model.data());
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
        _rpi_version = detect_rpi_version(_named_board);
    }
    return _rpi_version;
}

} // namespace Linux
