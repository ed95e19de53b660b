#include <strings.h>

#include "core/param/tree.h"
#include "core/param/value.h"
#include "platform/hal/semaphore.h"

using namespace param_tree;
using ParamToken = QX_Param::ParamToken;

namespace {

std::atomic<bool> hide_disabled_groups{true};

std::atomic<uint16_t> count_marker{0};
HAL_Semaphore count_semaphore; // guards the next two
uint16_t counted_marker = 0;
uint16_t cached_count = 0;

/// One position in the enumeration.
struct Step {
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
    ParamToken token;
};

bool hides_its_group(const Node& node)
{
    return node.is_enable_switch() && hide_disabled_groups && static_cast<QX_ParamInt8&>(node.param()) == 0;
}

/// The first step that satisfies `wanted(node, part)`: after the step `after`, or from the start when that is null.
template <typename Predicate>
Step find_step(const ParamToken* after, bool skip_disabled, Predicate&& wanted)
{
    Step found;
    bool resumed = after == nullptr;
    const auto visit = [&](const Node& node) {
        if (node.is_group() || (!resumed && node.group_element != after->group_element)) {
            return Walk::ONWARD;
        }
        const bool disabled = resumed ? skip_disabled && hides_its_group(node) : after->last_disabled != 0;
        const uint8_t first_part = resumed ? 0 : static_cast<uint8_t>(after->idx + 1);
        resumed = true;
        for (uint8_t part = first_part; part <= node.last_part(); ++part) {
            if (wanted(node, part)) {
                found = {&node.part(part), node.part_type(part), {node.key(), part, node.group_element, disabled}};
                return Walk::STOP;
            }
        }
        return disabled ? Walk::LEAVE_TABLE : Walk::ONWARD;
    };

    const Row* top = after != nullptr ? top_row(after->key) : top_rows();
    for (; top != nullptr && top->type != VarType_None && found.param == nullptr; ++top) {
        if (const std::optional<Node> node = top_node(*top)) {
            walk(*node, visit);
        }
        resumed = true; // even if the step's object has gone
    }
    return found;
}

bool is_any(const Node&, uint8_t)
{
    return true;
}

bool is_scalar(const Node& node, uint8_t part)
{
    return ParamValue::is_scalar(node.part_type(part));
}

QX_Param* hand_over(const Step& step, ParamToken* token, qx_var_type* type)
{
    if (step.param != nullptr && token != nullptr) {
        *token = step.token;
    }
    if (step.param != nullptr && type != nullptr) {
        *type = step.type;
    }
    return step.param;
}

uint16_t count_visible_scalars()
{
    uint16_t count = 0;
    find_step(nullptr, true, [&](const Node& node, uint8_t part) {
        count += is_scalar(node, part);
        return false;
    });
    return count;
}

} // namespace

QX_Param* QX_Param::first(ParamToken* token, qx_var_type* type)
{
    return hand_over(find_step(nullptr, false, is_any), token, type);
}

QX_Param* QX_Param::next(ParamToken* token, qx_var_type* type, bool skip_disabled)
{
    return hand_over(find_step(token, skip_disabled, is_any), token, type);
}

QX_Param* QX_Param::next_scalar(ParamToken* token, qx_var_type* type)
{
    return hand_over(find_step(token, true, is_scalar), token, type);
}

QX_Param* QX_Param::find_by_index(uint16_t index, qx_var_type* type, ParamToken* token)
{
    const auto is_wanted = [&](const Node& node, uint8_t part) { return is_scalar(node, part) && index-- == 0; };
    return hand_over(find_step(nullptr, true, is_wanted), token, type);
}

QX_Param* QX_Param::find_by_name(const char* name, qx_var_type* type, ParamToken* token)
{
    const auto is_wanted = [&](const Node& node, uint8_t part) {
        // Building a name is slow, and a name cannot sort before its own prefix.
        return is_scalar(node, part) && strncasecmp(name, node.path[0]->name, MAX_NAME_LENGTH) >= 0 &&
               strncasecmp(name, node.name(part).data(), MAX_NAME_LENGTH) == 0;
    };
    return hand_over(find_step(nullptr, true, is_wanted), token, type);
}

uint16_t QX_Param::count_parameters()
{
    constexpr int MAX_ATTEMPTS = 4;
    WITH_SEMAPHORE(count_semaphore);
    for (int attempt = 0; attempt < MAX_ATTEMPTS && (cached_count == 0 || counted_marker != count_marker); ++attempt) {
        counted_marker = count_marker;
        cached_count = count_visible_scalars();
    }
    return cached_count;
}

void QX_Param::invalidate_count()
{
    ++count_marker;
}

void QX_Param::set_hide_disabled_groups(bool hide)
{
    hide_disabled_groups = hide;
    invalidate_count();
}
