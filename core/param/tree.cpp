#include "core/param/tree.h"

#include <strings.h>

#include <cstring>

#include "core/param/listener.h"
#include "core/param/value.h"

namespace param_tree {
namespace {

constexpr Row NO_ROWS[] = {QX_PARAM_END};
constexpr const char* PART_SUFFIXES[] = {"", "_X", "_Y", "_Z"};

// Set during static construction.
const Row* registered_rows = NO_ROWS;
void* registered_owner = nullptr;

std::atomic<uint16_t> frame_type_flags{0};
std::atomic<ParamListener> listener{nullptr};

/// The object that a row stands for on this vehicle, or null.
void* locate(const Row& row, void* owner)
{
    const unsigned frames = row.flags >> Row::FRAME_MASK_SHIFT;
    const bool applies = frames == 0 || (frames & frame_type_flags.load(std::memory_order_relaxed)) != 0;
    return applies ? row.locate(owner) : nullptr;
}

std::optional<uint8_t> part_holding(const Node& node, const QX_Param& param)
{
    for (uint8_t part = 0; !node.is_group() && part <= node.last_part(); ++part) {
        if (&node.part(part) == &param) {
            return part;
        }
    }
    return std::nullopt;
}

/// `name` is what is left of the full name once the prefixes above `node` are taken off.
std::optional<Place> find_under(const Node& node, const char* name)
{
    const char* own_name = node.row().name;
    const size_t length = std::strlen(own_name);
    if (!node.is_group()) {
        if (strcasecmp(name, own_name) == 0) {
            return Place{node, 0};
        }
        for (uint8_t part = 1; part <= node.last_part() && std::strncmp(name, own_name, length) == 0; ++part) {
            if (std::strcmp(name + length, PART_SUFFIXES[part]) == 0) {
                return Place{node, part};
            }
        }
        return std::nullopt;
    }

    const auto compare_prefix = node.depth == 0 ? std::strncmp : strncasecmp;
    if (compare_prefix(name, own_name, length) != 0) {
        return std::nullopt;
    }
    for (const Row* row = table_of(node.row()); row != nullptr && row->type != VarType_None; ++row) {
        const std::optional<Node> child = child_node(node, *row);
        if (const std::optional<Place> place = child ? find_under(*child, name + length) : std::nullopt) {
            return place;
        }
    }
    return std::nullopt;
}

std::optional<Place> find_place(const char* name)
{
    if (std::strlen(name) > QX_Param::MAX_NAME_LENGTH) {
        return std::nullopt;
    }
    for (const Row* top = top_rows(); top->type != VarType_None; ++top) {
        const std::optional<Node> node = top_node(*top);
        if (const std::optional<Place> place = node ? find_under(*node, name) : std::nullopt) {
            return place;
        }
    }
    return std::nullopt;
}

} // namespace

QX_Param& Node::part(uint8_t number) const
{
    return number == 0 ? param() : static_cast<QX_ParamVector3f&>(param()).element(number - 1);
}

Name Node::name(uint8_t part_number) const
{
    Name text{};
    size_t length = 0;
    for (uint8_t level = 0; level <= depth; ++level) {
        for (const char* letter = path[level]->name; *letter != '\0' && length < QX_Param::MAX_NAME_LENGTH; ++letter) {
            text[length++] = *letter;
        }
    }
    const char* suffix = PART_SUFFIXES[part_number];
    if (length + std::strlen(suffix) <= QX_Param::MAX_NAME_LENGTH) {
        std::memcpy(&text[length], suffix, std::strlen(suffix));
    }
    return text;
}

const Row* top_rows()
{
    return registered_rows;
}

void* top_owner()
{
    return registered_owner;
}

const Row* top_row(uint16_t key)
{
    for (const Row* top = top_rows(); top->type != VarType_None; ++top) {
        if (top->index == key) {
            return top;
        }
    }
    return nullptr;
}

const Row* table_of(const Row& group)
{
    // The main thread publishes a driver's table while the I/O thread may be walking the tree.
    return group.late_table != nullptr ? __atomic_load_n(group.late_table, __ATOMIC_ACQUIRE) : group.table;
}

uint32_t element_field(const Row& row, uint8_t depth)
{
    // A nested index 0 would add nothing to the element, and be mistaken for its group.
    constexpr uint32_t STAND_IN_FOR_ZERO = 63;
    const bool substitute = depth > 1 && row.index == 0 && (row.flags & Row::FLAG_KEEP_INDEX_ZERO) == 0;
    return substitute ? STAND_IN_FOR_ZERO : row.index;
}

std::optional<Node> top_node(const Row& row)
{
    void* address = locate(row, registered_owner);
    return address != nullptr ? std::optional(Node{.address = address, .path = {&row}}) : std::nullopt;
}

std::optional<Node> child_node(const Node& group, const Row& row)
{
    void* address = group.depth < MAX_DEPTH ? locate(row, group.address) : nullptr;
    if (address == nullptr) {
        return std::nullopt;
    }
    Node child = group;
    child.address = address;
    child.path[++child.depth] = &row;
    child.group_element += element_field(row, child.depth) << (FIELD_BITS * group.depth);
    return child;
}

std::optional<Place> find_var_info(const QX_Param& param)
{
    const std::optional<Node> node = search([&](const Node& each) { return part_holding(each, param).has_value(); });
    return node ? std::optional(Place{*node, *part_holding(*node, param)}) : std::nullopt;
}

void send_parameter(const Place& place)
{
    const ParamListener announce = listener;
    if (announce == nullptr) {
        return;
    }
    // The X element stands for its vector.
    const Node& node = place.node;
    const bool whole_vector = node.type() == VarType_Vector3f && place.part <= 1;
    const uint8_t last = whole_vector ? AXES : place.part;
    for (uint8_t part = whole_vector ? 1 : place.part; part <= last; ++part) {
        const qx_var_type type = node.part_type(part);
        announce(node.name(part).data(), type, node.part(part).cast_to_float(type));
    }
}

} // namespace param_tree

using namespace param_tree;

void set_param_listener(ParamListener new_listener)
{
    listener = new_listener;
}

QX_Param::QX_Param(const Info* table, void* owner)
{
    registered_rows = table != nullptr ? table : NO_ROWS;
    registered_owner = owner;
    invalidate_count();
}

void QX_Param::set_frame_type_flags(uint16_t flags)
{
    frame_type_flags = flags;
    invalidate_count();
}

QX_Param* QX_Param::find(const char* name, qx_var_type* type, uint16_t* flags)
{
    const std::optional<Place> place = find_place(name);
    if (!place) {
        return nullptr;
    }
    if (type != nullptr) {
        *type = place->node.part_type(place->part);
    }
    if (flags != nullptr) {
        *flags = place->node.row().flags;
    }
    return &place->node.part(place->part);
}

bool QX_Param::find_key_by_pointer(const void* object, uint16_t& key)
{
    const std::optional<Node> group =
        search([&](const Node& node) { return node.is_group() && node.address == object; });
    if (group) {
        key = group->key();
    }
    return group.has_value();
}

bool QX_Param::find_top_level_key_by_pointer(const void* object, uint16_t& key)
{
    for (const Row* top = top_rows(); top->type != VarType_None; ++top) {
        const std::optional<Node> node = top_node(*top);
        if (node && node->is_group() && node->address == object) {
            key = node->key();
            return true;
        }
    }
    return false;
}

void QX_Param::copy_name_token(const ParamToken& token, char* buffer, size_t size, bool force_scalar) const
{
    const std::optional<Node> node = search_under(top_row(token.key), [&](const Node& each) {
        return each.group_element == token.group_element && part_holding(each, *this).has_value();
    });
    Name name{};
    if (node) {
        const uint8_t part = *part_holding(*node, *this);
        name = node->name(force_scalar && part == 0 && node->last_part() > 0 ? 1 : part);
    } else {
        PARAM_COMPLAIN("%s:%d: no info found\n");
    }
    // A buffer of exactly 16 is a message field, which a full name fills without a terminator.
    std::strncpy(buffer, name.data(), size);
    if (size > 0 && size < MAX_NAME_LENGTH) {
        buffer[size - 1] = '\0';
    }
}

void QX_Param::notify() const
{
    if (const std::optional<Place> place = find_var_info(*this)) {
        send_parameter(*place);
    }
}

namespace {

struct Scalar {
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
};

std::optional<Scalar> find_scalar(const char* name)
{
    Scalar scalar;
    scalar.param = QX_Param::find(name, &scalar.type);
    return ParamValue::is_scalar(scalar.type) ? std::optional(scalar) : std::nullopt;
}

bool assign_accepted(const Scalar& scalar, float value)
{
    if (!scalar.param->accepts(value)) {
        return false;
    }
    assign_truncated(*scalar.param, scalar.type, value);
    return true;
}

} // namespace

bool QX_Param::get(const char* name, float& value)
{
    const std::optional<Scalar> scalar = find_scalar(name);
    if (scalar) {
        value = scalar->param->cast_to_float(scalar->type);
    }
    return scalar.has_value();
}

bool QX_Param::set_by_name(const char* name, float value)
{
    const std::optional<Scalar> scalar = find_scalar(name);
    return scalar && assign_accepted(*scalar, value);
}

bool QX_Param::set_and_save_by_name(const char* name, float value)
{
    const std::optional<Scalar> scalar = find_scalar(name);
    if (!scalar || !assign_accepted(*scalar, value)) {
        return false;
    }
    // Always forced: a value equal to its table default gets no record otherwise, and at the next start the vehicle's
    // own default for it would take its place.
    scalar->param->save(true);
    return true;
}

bool QX_Param::set_default_by_name(const char* name, float value)
{
    const std::optional<Scalar> scalar = find_scalar(name);
    return scalar && (scalar->param->configured() || assign_accepted(*scalar, value));
}
