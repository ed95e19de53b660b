#pragma once

#include <cstddef>
#include <vector>

#include "core/param/param.h"
#include "core/param/value.h"

/// The values that a file or a list would give its parameters, judged together before any of them is set. While a
/// `Judging` lives, the thread that made it reads each parameter named here as its candidate (through the parameters'
/// own getters, and so through every value check and every owner's code that a check calls) except the one being
/// judged, which reads as it is in force: a check that refuses a change while armed compares with what is in force.
/// Every other thread, the main loop, scripts and the saves among them, reads the values in force throughout, so a
/// file that is refused is never seen by anyone.
class ParamCandidates {
public:
    void reserve(size_t count) { _values.reserve(count); }
    /// Replaces the candidate of the same parameter, as a later line of a file does.
    void suppose(const QX_Param& param, const ParamValue& value);
    /// Null when the parameter has none.
    const ParamValue* find(const QX_Param& param) const;
    size_t size() const { return _values.size(); }

    /// The candidates in force for reads on this thread. One at a time on a thread.
    class Judging {
    public:
        /// `judged`, which may be null, reads as it is in force.
        Judging(const ParamCandidates& candidates, const QX_Param* judged);
        ~Judging();
        Judging(const Judging&) = delete;
        Judging& operator=(const Judging&) = delete;
    };

private:
    struct Candidate {
        const QX_Param* param;
        ParamValue value;
    };

    std::vector<Candidate> _values; ///< in the order of their addresses
};
