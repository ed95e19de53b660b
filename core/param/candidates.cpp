#include "core/param/candidates.h"

#include <algorithm>

namespace {

struct ThreadJudgement {
    const ParamCandidates* candidates = nullptr;
    const QX_Param* judged = nullptr;
};

// Each thread's own: what one thread supposes, no other sees.
constinit thread_local ThreadJudgement judgement;

} // namespace

void ParamCandidates::suppose(const QX_Param& param, const ParamValue& value)
{
    const auto at = std::ranges::lower_bound(_values, &param, std::less{}, &Candidate::param);
    if (at != _values.end() && at->param == &param) {
        at->value = value;
    } else {
        _values.insert(at, {&param, value});
    }
}

const ParamValue* ParamCandidates::find(const QX_Param& param) const
{
    const auto at = std::ranges::lower_bound(_values, &param, std::less{}, &Candidate::param);
    return at != _values.end() && at->param == &param ? &at->value : nullptr;
}

ParamCandidates::Judging::Judging(const ParamCandidates& candidates, const QX_Param* judged)
{
    judgement = {&candidates, judged};
    QX_Param::_judgements.fetch_add(1, std::memory_order_relaxed);
}

ParamCandidates::Judging::~Judging()
{
    QX_Param::_judgements.fetch_sub(1, std::memory_order_relaxed);
    judgement = {};
}

bool QX_Param::supposed_value(double& value) const
{
    if (judgement.candidates == nullptr || judgement.judged == this) {
        return false;
    }
    const ParamValue* const candidate = judgement.candidates->find(*this);
    if (candidate == nullptr) {
        return false;
    }
    value = candidate->number();
    return true;
}
