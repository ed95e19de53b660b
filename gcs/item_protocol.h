#pragma once

#include "gcs/qx_message.h"
#include "mavlink/enums/mav_mission_result.h"
#include "mavlink/enums/mav_mission_type.h"
#include "mavlink/messages/mission_item_int.h"

#include <array>
#include <optional>

class GCS_MAVLINK;
struct mavlink_message_t;

/// Answers the sender of `message` with MISSION_ACK.
void send_mission_ack(const GCS_MAVLINK& link, const mavlink_message_t& message, uint8_t mission_type,
                      MAV_MISSION_RESULT result);

/// The MAVLink mission protocol for one list of items. Downloads need no state. In an upload the vehicle asks for one
/// item after another, and asks again when it hears nothing. Main thread.
class MissionItemProtocol {
public:
    MissionItemProtocol(const MissionItemProtocol&) = delete;
    MissionItemProtocol& operator=(const MissionItemProtocol&) = delete;

    void handle_mission_request_list(const GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_mission_request_int(const GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_mission_request(const GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_mission_count(GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_mission_write_partial_list(GCS_MAVLINK& link, const mavlink_message_t& message);
    void handle_mission_clear_all(const GCS_MAVLINK& link, const mavlink_message_t& message);
    /// A station's acknowledgement ends its download.
    void handle_mission_ack(const mavlink_message_t& message);
    /// Only while `receiving`. `link` is the one that the item came over.
    void handle_mission_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                             const mavlink_mission_item_int_t& item);
    /// An item while no upload runs: the repeat of the final item of the upload just finished, sent by a station that
    /// missed its acceptance, is accepted again, and any other is an error.
    void handle_item_outside_upload(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                    const mavlink_mission_item_int_t& item);

    /// Asks for the next item, if an upload is running.
    void queued_request_send();
    /// Repeats a request, or gives the upload up. Call on every send pass.
    void update();

    bool receiving() const { return _upload.link != nullptr; }
    bool receiving_over(const GCS_MAVLINK& link) const { return _upload.link == &link; }

    virtual MAV_MISSION_TYPE mission_type() const = 0;
    /// The stored list, item for item, as a number that changes with any of it: the standard's `opaque_id`. 0 for an
    /// empty list.
    virtual uint32_t plan_id() const = 0;
    /// The kind under which a link sends this list's request once it has room.
    virtual qx_message next_item_qx_message_id() const = 0;

protected:
    MissionItemProtocol() = default;
    ~MissionItemProtocol() = default;

    /// The last index of the running upload.
    uint16_t last_index() const { return _upload.last_index; }
    void send_count(const GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t count) const;

    /// `plan_id` of a list of `count` items that `read` gives, from `first` on.
    template <typename Read>
    static uint32_t plan_id_of(uint16_t count, uint16_t first, Read read)
    {
        if (count == 0) {
            return 0;
        }
        uint32_t crc = next_plan_crc(UINT32_MAX, count);
        for (uint16_t index = first; index < count; index++) {
            mavlink_mission_item_int_t item{};
            crc = next_plan_crc(crc, read(index, item) ? item : mavlink_mission_item_int_t{.seq = index});
        }
        return ~crc;
    }

private:
    struct Upload {
        GCS_MAVLINK* link = nullptr; ///< null while none is running
        uint8_t system_id = 0;
        uint8_t component_id = 0;
        uint16_t next_index = 0;
        uint16_t last_index = 0;
        uint32_t last_item_ms = 0;
        uint32_t last_request_ms = 0;
    };

    virtual uint16_t item_count() const = 0;
    virtual uint16_t max_items() const = 0;
    virtual bool clear_all_items() = 0;
    /// Fills in the item whose `seq` is given. `link` and `message` are those of the request.
    virtual MAV_MISSION_RESULT get_item(const GCS_MAVLINK& link, const mavlink_message_t& message,
                                        mavlink_mission_item_int_t& item) const = 0;

    /// A whole new list of `count` items is coming.
    virtual void begin_replacement(uint16_t count) = 0;
    /// Some items of the present list are coming, from `first` on.
    virtual void begin_update(uint16_t first) = 0;
    /// Replaces the item at `seq`, or appends one when that is the count.
    virtual MAV_MISSION_RESULT store_item(const mavlink_mission_item_int_t& item) = 0;
    /// The last item has been accepted.
    virtual MAV_MISSION_RESULT complete(const GCS_MAVLINK& link) = 0;
    virtual void timeout(const GCS_MAVLINK& link) = 0;

    void acknowledge(const GCS_MAVLINK& link, const mavlink_message_t& message, MAV_MISSION_RESULT result) const;
    void acknowledge(const GCS_MAVLINK& link, uint8_t system_id, uint8_t component_id, MAV_MISSION_RESULT result) const;
    bool check_link_version(const GCS_MAVLINK& link, const mavlink_message_t& message) const;
    bool check_not_receiving(const GCS_MAVLINK& link, const mavlink_message_t& message) const;
    bool fetch(const GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t seq,
               mavlink_mission_item_int_t& item) const;
    bool is_uploader(const mavlink_message_t& message) const;
    bool make_way_for_upload(const GCS_MAVLINK& link, const mavlink_message_t& message);
    void start_requesting(GCS_MAVLINK& link, const mavlink_message_t& message, uint16_t first, uint16_t last);
    void end_upload(MAV_MISSION_RESULT result);

    /// A station that has been given the count of the list, and is given its items from the list so counted.
    struct Download {
        uint8_t system_id = 0;
        uint8_t component_id = 0;
        uint32_t plan_id = 0;
        uint32_t started = 0; ///< in the order of all downloads, so that the oldest gives way
        bool running = false;
    };
    /// Room for as many stations as a vehicle meets at a time; one more takes the place of the oldest download.
    static constexpr size_t MAX_DOWNLOADS = 8;

    static uint32_t next_plan_crc(uint32_t crc, uint16_t count);
    static uint32_t next_plan_crc(uint32_t crc, const mavlink_mission_item_int_t& item);
    Download* download_of(const mavlink_message_t& message);
    void start_download(const mavlink_message_t& message, uint32_t plan);
    void end_download(const mavlink_message_t& message);
    bool check_plan_unchanged(const GCS_MAVLINK& link, const mavlink_message_t& message);

    Upload _upload;
    std::array<Download, MAX_DOWNLOADS> _downloads{};
    uint32_t _downloads_started = 0;
    /// The final item of the upload just finished, when that was accepted, who sent it, and the list that it made.
    struct FinishedUpload {
        uint8_t system_id = 0;
        uint8_t component_id = 0;
        mavlink_mission_item_int_t final_item;
        uint32_t plan_id = 0;
    };
    bool repeats_final_item(const mavlink_message_t& message, const mavlink_mission_item_int_t& item) const;
    void forget_finished_upload_of(const mavlink_message_t& message);
    std::optional<FinishedUpload> _finished;
};
