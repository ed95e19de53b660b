/*
 * Walks the parameter tables and stops at the first row that breaks a storage or naming rule, with
 * a printed complaint. QX_Param::check_var_info() judges the keys and types of the top-level rows
 * and hands the table of each group, at depth 1, to check_group_info(). That calls itself for
 * nested groups and passes on the length of the name so far; one false ends the whole walk.
 */
#include <bitset>
#include <cstring>

#include "core/param/tree.h"

using namespace param_tree;

namespace {

constexpr size_t INDEX_LIMIT = 1U << FIELD_BITS;
constexpr size_t KEY_LIMIT = 511; // the last 9-bit key marks the end of the stored records

bool check_group_info(const Row* table, uint8_t depth, size_t prefix_length)
{
    std::bitset<INDEX_LIMIT> used;
    // A null table counts as empty, so a driver's late table passes while it is still unknown.
    for (const Row* row = table; row != nullptr && row->type != VarType_None; ++row) {
        // Judged as stored, not as written: a nested index 0 may become 63 and then clash with a
        // real 63.
        const unsigned field = element_field(*row, depth);
        const size_t name_length = prefix_length + std::strlen(row->name);
        if (field >= INDEX_LIMIT) {
            PARAM_COMPLAIN("%s:%d: idx too large (%u) in %s\n", field, row->name);
            return false;
        }
        if (used[field]) {
            PARAM_COMPLAIN("%s:%d: Duplicate group idx %u for %s\n", field, row->name);
            return false;
        }
        used[field] = true;

        if (row->type > VarType_Group) {
            PARAM_COMPLAIN("%s:%d: invalid type in %s\n", row->name);
            return false;
        }
        if (row->type != VarType_Group) {
            if (name_length > QX_Param::MAX_NAME_LENGTH) {
                PARAM_COMPLAIN("%s:%d: suffix is too long in %s\n", row->name);
                return false;
            }
        } else if (depth == MAX_DEPTH) {
            PARAM_COMPLAIN("%s:%d: double group nesting in %s\n", row->name);
            return false;
        } else if (!check_group_info(table_of(*row), depth + 1, name_length)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool QX_Param::check_var_info()
{
    if (top_rows()->type == VarType_Group) {
        PARAM_COMPLAIN("%s:%d: the first entry is a group\n");
        return false;
    }
    for (const Row* top = top_rows(); top->type != VarType_None; ++top) {
        // The lookup gives one row per key, so of two rows with the same key one is not the row
        // found.
        if (top->type > VarType_Group || top->index >= KEY_LIMIT || top_row(top->index) != top) {
            PARAM_COMPLAIN("%s:%d: bad type or key in %s\n", top->name);
            return false;
        }
        if (top->type == VarType_Group && !check_group_info(table_of(*top), 1, std::strlen(top->name))) {
            return false;
        }
    }
    return true;
}
