#pragma once

#include <array>
#include <cstdio>
#include <optional>

#include "core/param/param.h"

/// Prints on standard output. The format begins "%s:%d: ", for the function and the line.
#define PARAM_COMPLAIN(format, ...) std::printf(format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/// The parameter system's own view of the registered tables.
namespace param_tree {

using Row = QX_ParamRow;
using Name = std::array<char, QX_Param::MAX_NAME_LENGTH + 1>;

/// Depth 0 is the top-level table; each depth below it fills one field of the group element.
inline constexpr uint8_t MAX_DEPTH = 3;
inline constexpr unsigned FIELD_BITS = 6;
inline constexpr uint8_t AXES = 3;

/// A parameter or a group, and the rows that lead to it.
struct Node {
    void* address = nullptr;
    std::array<const Row*, MAX_DEPTH + 1> path{};
    uint8_t depth = 0;
    uint32_t group_element = 0;

    const Row& row() const { return *path[depth]; }
    uint16_t key() const { return path[0]->index; }
    qx_var_type type() const { return row().type; }
    bool is_group() const { return type() == VarType_Group; }
    bool is_enable_switch() const { return depth > 0 && type() == VarType_Int8 && (row().flags & Row::FLAG_ENABLE); }
    QX_Param& param() const { return *static_cast<QX_Param*>(address); }

    /// A vector has the parts 1 to 3 besides part 0, the whole, which is all that a scalar has.
    uint8_t last_part() const { return type() == VarType_Vector3f ? AXES : 0; }
    QX_Param& part(uint8_t number) const;
    qx_var_type part_type(uint8_t number) const { return number == 0 ? type() : VarType_Float; }
    Name name(uint8_t part_number) const;
};

/// Where a parameter object sits in the tree.
struct Place {
    Node node;
    uint8_t part = 0;
};

enum class Walk : uint8_t { ONWARD, LEAVE_TABLE, STOP };

/// The top-level table; empty until one is registered.
const Row* top_rows();
void* top_owner();
/// Null when no row has that key.
const Row* top_row(uint16_t key);
/// Null while a group's table is not known yet.
const Row* table_of(const Row& group);
/// What a row contributes to the group element at this depth.
uint32_t element_field(const Row& row, uint8_t depth);

/// Empty when the row is for other vehicles or its object is absent.
std::optional<Node> top_node(const Row& row);
std::optional<Node> child_node(const Node& group, const Row& row);

/// Empty when the object is not in the tree.
std::optional<Place> find_var_info(const QX_Param& param);
/// Tells the listener the value: of a whole vector, as its three elements.
void send_parameter(const Place& place);

/// Shows `visit` the node and, depth first, everything under it. Returns the answer for the node, or STOP.
template <typename Visitor>
Walk walk(const Node& node, Visitor&& visit)
{
    const Walk answer = visit(node);
    if (answer != Walk::ONWARD || !node.is_group()) {
        return answer;
    }
    for (const Row* row = table_of(node.row()); row != nullptr && row->type != VarType_None; ++row) {
        const std::optional<Node> child = child_node(node, *row);
        const Walk next = child ? walk(*child, visit) : Walk::ONWARD;
        if (next != Walk::ONWARD) {
            return next == Walk::STOP ? Walk::STOP : Walk::ONWARD;
        }
    }
    return Walk::ONWARD;
}

/// The first node at or under one top-level row that satisfies `matches`.
template <typename Predicate>
std::optional<Node> search_under(const Row* top, Predicate&& matches)
{
    std::optional<Node> found;
    if (const std::optional<Node> root = top != nullptr ? top_node(*top) : std::nullopt) {
        walk(*root, [&](const Node& node) {
            if (!matches(node)) {
                return Walk::ONWARD;
            }
            found = node;
            return Walk::STOP;
        });
    }
    return found;
}

/// The first node in the whole tree that satisfies `matches`.
template <typename Predicate>
std::optional<Node> search(Predicate&& matches)
{
    for (const Row* top = top_rows(); top->type != VarType_None; ++top) {
        if (const std::optional<Node> found = search_under(top, matches)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace param_tree
