// The files that are uploaded, and those that are read at start-up.
#include "core/filesystem/filesystem.h"
#include "core/param/param.h"
#include "core/storage/storage.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request_int.h"
#include "mavlink/messages/param_request_list.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "tests/fuzz/link.h"
#include "tests/support/platform.h"

#include <fcntl.h>
#include <sstream>

namespace fuzz {
namespace {

using frames::Fields;
using frames::operator+;

constexpr uint16_t MISSION_FILE_MAGIC = 0x763D;
constexpr uint16_t PARAMETER_FILE_MAGIC = 0x671B;
constexpr const char* ITEM_FILES[] = {"@MISSION/mission.dat", "@MISSION/fence.dat", "@MISSION/rally.dat"};

// Filled by live_earlier and drawn from by play_defaults. It must hold at least one name by then,
// since one_of takes a remainder by the number of choices.
std::vector<std::string> known_names;

/// As the FTP thread would, while the main loop runs. A file that is refused must leave the items as they were.
void upload(const char* path, const Bytes& file)
{
    // Copies the whole area, so the comparison also sees a change beyond the records in use.
    const auto stored_mission = [] {
        const StorageAccess area(StorageManager::StorageArea_Mission);
        Bytes bytes(area.size());
        area.read_block(bytes.data(), 0, bytes.size());
        return bytes;
    };
    // Taken before the open, so that a change made by open, write or close alike shows up.
    const Bytes before = stored_mission();
    const int fd = QX::FS().open(path, O_WRONLY | O_CREAT | O_TRUNC);
    QX::FS().write(fd, file.data(), file.size());
    // The verdict on a file is read from close alone. Fence, rally and parameter files pass
    // through here too, and when refused they must leave the mission area alone as well.
    if (QX::FS().close(fd) != 0 && stored_mission() != before) {
        fail("A refused file changed the stored mission");
    }
}

void download_items()
{
    for (const char* path : ITEM_FILES) {
        const int fd = QX::FS().open(path, O_RDONLY);
        // The data is dropped, as only the reading matters. Both 0 and a negative result end the
        // loop.
        for (char block[239]; QX::FS().read(fd, block, sizeof block) > 0;) {
        }
        QX::FS().close(fd);
    }
}

/// Overwrites a few bytes of an area, mostly near its start, where the records are.
void corrupt(Input& in, StorageManager::StorageType type, size_t bytes_in_use)
{
    const StorageAccess area(type);
    const Bytes bytes = in.payload(in.one_of({1, 2, 4, 15}));
    // Only the start is kept below bytes_in_use: with 100 in use, 15 bytes written at 99 cover 99
    // to 113.
    area.write_block(in.below(in.one_in(8) ? area.size() : bytes_in_use), bytes.data(), bytes.size());
}

void play_mission_files(Input& in)
{
    play_steps(in, [&] {
        const size_t count = 2 + in.below(5);
        // Five 16-bit fields fill the 10 bytes, the number of items last. That number is true
        // here, so a wrong one comes only from the damage done to the finished file.
        Bytes file = Fields(10).le<uint16_t>(0, MISSION_FILE_MAGIC, 0, in.one_in(4), in.size_near(0, 4), count);
        for (size_t i = 0; i < count; i++) {
            const auto item = mavlink::encode(invent_mission_item(in));
            file.insert(file.end(), item.begin(), item.end());
        }
        upload(in.one_in(8) ? in.one_of(ITEM_FILES) : ITEM_FILES[0], in.damage(file));

        // The mission is read from storage as it runs, so this is also how a damaged one is flown.
        if (in.one_in(4)) {
            corrupt(in, StorageManager::StorageArea_Mission, 100);
        }
        download_items();
        // The mode may be refused after such an upload, and that is no failure, so the result is
        // dropped.
        static_cast<void>(dive().try_mode(in.one_of({control_mode_t::AUTO, control_mode_t::POSHOLD})));
    });
}

void play_parameter_files(Input& in)
{
    const std::vector<std::string> names = parameter_names();
    play_steps(in, [&] {
        const size_t count = in.below(4);
        Bytes entries;
        for (size_t i = 0; i < count; i++) {
            const std::string name = in.one_of(names);
            const auto type = in.one_of({VarType_Float, VarType_Int32, VarType_Int16, VarType_Int8});
            // The value is as wide as its type says, so an undamaged entry ends just where the
            // next one begins.
            const Bytes value = type == VarType_Float ? Fields(4).le<float>(0, in.number<float>())
                                                      : in.payload(type == VarType_Int8    ? 1
                                                                   : type == VarType_Int16 ? 2
                                                                                           : 4);
            // The second byte holds the name's length less one in its high four bits, so 9
            // characters give 0x80. The low four stay 0 and the name is written in full.
            entries = entries + in.damage(Bytes{type, uint8_t((name.size() - 1) << 4)} + frames::text(name) + value);
        }
        // The size counts the header and the entries as already damaged: two entries of 15 bytes
        // give 36. A broken entry thus still sits in a file whose size is right, unless the second
        // damage hits the header.
        const Bytes header = Fields(6).le<uint16_t>(0, PARAMETER_FILE_MAGIC, count, 6 + entries.size());
        upload("@PARAM/param.pck", in.damage(header + entries));
    });
}

/// Leaves storage as a vehicle in service would, and learns the parameters' names.
void live_earlier()
{
    constexpr size_t ONE_STORED_IN = 5;
    test::TempFolder notes;
    test::Dive::earlier([&] {
        start_vehicle({}, {.wait_for_estimator = false});
        store_items();
        std::string names;
        size_t count = 0;
        for (const std::string& name : parameter_names()) {
            names += name + "\n";
            // Saves the 5th, 10th, 15th parameter and so on, so that the area holds real records
            // for play_storage to corrupt.
            if (++count % ONE_STORED_IN == 0) {
                QX_Param::find(name.c_str(), nullptr)->save_sync(true, false);
            }
        }
        notes.write("names", names);
    });
    std::istringstream names(notes.read("names"));
    for (std::string name; names >> name;) {
        known_names.push_back(name);
    }
}

void start_and_use(const std::function<void(test::TempFolder&)>& prepare)
{
    // What prepare plants in storage or in the folder has to be there as the vehicle starts. The
    // list request and the downloads afterwards read it back.
    start_vehicle({}, {.wait_for_estimator = false, .prepare = [&](auto&, auto& folder) { prepare(folder); }});
    dive().send(mavlink_param_request_list_t{1, 1});
    dive().run(400ms);
    download_items();
}

void play_storage(Input& in)
{
    using enum StorageManager::StorageType;
    start_and_use([&](test::TempFolder&) {
        for (size_t count = in.below(40); count > 0; count--) {
            // Of eight draws, one goes to the keys, four to the items and three to the parameters.
            switch (in.below(8)) {
            case 0:
                corrupt(in, StorageArea_Keys, 48);
                break;
            case 1 ... 4:
                corrupt(in, in.one_of({StorageArea_Fence, StorageArea_Mission, StorageArea_Rally}), 50);
                break;
            default:
                corrupt(in, StorageArea_Parameters, 1800);
            }
        }
    });
}

void play_defaults(Input& in)
{
    Bytes file;
    for (size_t count = in.below(60); count > 0; count--) {
        std::string line = in.one_in(8) ? in.text(200) : in.one_of(known_names);
        line += in.one_of({" ", ",", "=", "\t "});
        line += in.numeral();
        line += in.one_of({"\n", "\r\n", " @READONLY\n", " # note\n"});
        // Each line is damaged by itself, so a cut can take its line ending and join it to the
        // next line.
        file = file + in.damage(frames::text(line));
    }
    start_and_use(
        [&](test::TempFolder& folder) { folder.write("defaults.txt", std::string(file.begin(), file.end())); });
}

} // namespace

std::vector<Target> file_targets()
{
    return {
        {"mission_file", [] { start_navigating({}, true); }, play_mission_files},
        {"parameter_file", [] { start_navigating({}, false); }, play_parameter_files, ANY_ERROR},
        {"storage_file", live_earlier, play_storage, ANY_ERROR},
        {"defaults_file", live_earlier, play_defaults, ANY_ERROR},
    };
}

} // namespace fuzz
