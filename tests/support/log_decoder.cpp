/*
 * Turns the raw bytes of a log into named records, using what the log says about itself. The
 * constructor walks the bytes once: a record's id picks a Format from a map, decode() cuts the
 * record into labelled fields, and a record that is itself an FMT adds a Format for those after
 * it. A format therefore has to precede its first use. Fields stay raw bytes until operator[],
 * text() or array() converts them, and the letter kept with each field decides which of the three
 * accepts it.
 */
#include "tests/support/log_decoder.h"

#include <bit>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

constexpr uint8_t FMT_ID = 128;
constexpr size_t HEADER_LENGTH = 3;

struct Format {
    std::string name;
    size_t length = 0;
    std::string letters;
    std::string labels;
};

bool is_one_of(char letter, std::string_view letters)
{
    return letters.find(letter) != std::string_view::npos;
}

size_t width_of(char letter)
{
    const std::pair<const char*, size_t> widths[] = {{"bBM", 1}, {"hHcC", 2}, {"iIeELfn", 4},
                                                     {"qQd", 8}, {"N", 16},   {"Za", 64}};
    for (const auto& [letters, width] : widths) {
        if (is_one_of(letter, letters)) {
            return width;
        }
    }
    // Zero marks an unknown letter, and is_consistent() relies on it to refuse the format before
    // decode() can use it.
    return 0;
}

std::vector<std::string> split_labels(const std::string& labels)
{
    std::vector<std::string> list;
    std::istringstream stream(labels);
    // An empty string gives no labels, and a trailing comma adds no empty one.
    for (std::string label; std::getline(stream, label, ',');) {
        list.push_back(label);
    }
    return list;
}

// A format that passes is at least 3 bytes long, which keeps the constructor's loop moving
// forward, and has one label per letter, which lets decode() index both with the same i. For
// "BBnNZ" the sum is 3 + 1 + 1 + 4 + 16 + 64 = 89.
bool is_consistent(const Format& format)
{
    size_t length = HEADER_LENGTH;
    for (const char letter : format.letters) {
        if (width_of(letter) == 0) {
            return false;
        }
        length += width_of(letter);
    }
    return length == format.length && split_labels(format.labels).size() == format.letters.size();
}

LogEntry decode(const Format& format, std::span<const uint8_t> record)
{
    LogEntry entry{.id = record[2], .name = format.name, .length = format.length};
    const std::vector<std::string> labels = split_labels(format.labels);
    size_t offset = HEADER_LENGTH;
    for (size_t i = 0; i < labels.size(); ++i) {
        // The record span may run on into later records, so the letter's width is what bounds the
        // field.
        const auto bytes = record.subspan(offset, width_of(format.letters[i]));
        entry.fields.push_back({labels[i], format.letters[i], {bytes.begin(), bytes.end()}});
        offset += bytes.size();
    }
    return entry;
}

// A field with the right label but a letter outside `letters` counts as missing, so reading text
// as a number throws too. The reference points into the entry.
const LogEntry::Field& find_field(const LogEntry& entry, const std::string& label, std::string_view letters)
{
    for (const LogEntry::Field& field : entry.fields) {
        if (field.label == label && is_one_of(field.letter, letters)) {
            return field;
        }
    }
    throw std::out_of_range(entry.name + " has no such field: " + label);
}

} // namespace

double LogEntry::operator[](const std::string& label) const
{
    const Field& field = find_field(*this, label, "bBMhHcCiIeELfqQd");
    uint64_t bits = 0;
    for (size_t i = 0; i < field.bytes.size(); ++i) {
        // The lowest byte comes first: 0x34 0x12 becomes 0x1234.
        bits |= uint64_t{field.bytes[i]} << (8 * i);
    }
    if (field.letter == 'f') {
        return std::bit_cast<float>(static_cast<uint32_t>(bits));
    }
    if (field.letter == 'd') {
        return std::bit_cast<double>(bits);
    }
    if (is_one_of(field.letter, "bhcieLq")) {
        // Moves the value's sign bit up to bit 63, so that the arithmetic shift back fills with
        // it. A one-byte 0xFE is shifted by 56 both ways and becomes -2.
        const size_t unused_bits = 64 - 8 * field.bytes.size();
        return static_cast<double>(static_cast<int64_t>(bits << unused_bits) >> unused_bits);
    }
    return static_cast<double>(bits);
}

std::string LogEntry::text(const std::string& label) const
{
    const Field& field = find_field(*this, label, "nNZ");
    const std::string padded(field.bytes.begin(), field.bytes.end());
    // A text that fills its field has no terminator; find() then gives npos and the whole field is
    // kept.
    return padded.substr(0, padded.find('\0'));
}

std::vector<int16_t> LogEntry::array(const std::string& label) const
{
    const Field& field = find_field(*this, label, "a");
    std::vector<int16_t> values;
    for (size_t i = 0; i < field.bytes.size(); i += 2) {
        values.push_back(static_cast<int16_t>(field.bytes[i] | field.bytes[i + 1] << 8));
    }
    return values;
}

DecodedLog::DecodedLog(std::span<const uint8_t> bytes)
{
    // The format of the FMT records themselves has to be known beforehand, or the first record
    // could not be read.
    std::map<uint8_t, Format> formats{{FMT_ID, {"FMT", 89, "BBnNZ", "Type,Length,Name,Format,Columns"}}};
    std::span<const uint8_t> rest = bytes;
    // Captures `rest` by reference, so the offset is the start of the record being read when it is
    // called.
    const auto fail = [&](const std::string& what) {
        _error = what + " at offset " + std::to_string(bytes.size() - rest.size());
    };
    while (rest.size() >= HEADER_LENGTH) {
        if (rest[0] != 0xA3 || rest[1] != 0x95) {
            fail("no record header");
            return;
        }
        const auto known = formats.find(rest[2]);
        if (known == formats.end()) {
            fail("no FMT for id " + std::to_string(rest[2]));
            return;
        }
        if (rest.size() < known->second.length) {
            // An incomplete last record is no error; its bytes are counted as trailing.
            break;
        }
        const LogEntry& entry = _entries.emplace_back(decode(known->second, rest));
        if (entry.id == FMT_ID) {
            const Format format{entry.text("Name"), static_cast<size_t>(entry["Length"]), entry.text("Format"),
                                entry.text("Columns")};
            if (!is_consistent(format)) {
                fail("the FMT of " + format.name + " contradicts itself");
                return;
            }
            // A later FMT for the same id replaces the earlier one, while entries already decoded
            // keep their own name and length.
            formats[static_cast<uint8_t>(entry["Type"])] = format;
        }
        rest = rest.subspan(entry.length);
    }
    _trailing_bytes = rest.size();
}

DecodedLog DecodedLog::from_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    DecodedLog log(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}));
    // A file that did not open reads as zero bytes, which the constructor accepts as a sound,
    // empty log, so the error has to be set here.
    if (!file.is_open()) {
        log._error = "cannot open " + path;
    }
    return log;
}

std::vector<LogEntry> DecodedLog::all(const std::string& name) const
{
    std::vector<LogEntry> found;
    for (const LogEntry& entry : _entries) {
        if (entry.name == name) {
            found.push_back(entry);
        }
    }
    return found;
}

size_t DecodedLog::count(const std::string& name) const
{
    return all(name).size();
}

const LogEntry& DecodedLog::last(const std::string& name) const
{
    for (auto entry = _entries.rbegin(); entry != _entries.rend(); ++entry) {
        if (entry->name == name) {
            return *entry;
        }
    }
    throw std::out_of_range("the log has no " + name + " record");
}

std::vector<std::string> DecodedLog::messages() const
{
    std::vector<std::string> texts;
    for (const LogEntry& entry : all("MSG")) {
        texts.push_back(entry.text("Message"));
    }
    return texts;
}

std::vector<std::string> DecodedLog::sequence() const
{
    std::vector<std::string> names;
    for (const LogEntry& entry : _entries) {
        if (names.empty() || names.back() != entry.name) {
            names.push_back(entry.name);
        }
    }
    return names;
}
