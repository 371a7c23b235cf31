#pragma once

#include "proxy/InProcessTarnServerProxy.hpp"

#include <vector>

namespace corvex {
namespace tarn_in_vornak {

// A broadcast's private copy of one listener list. Its global references are
// released on every path out of the broadcast, a failure included.
class ListenerSnapshot {
public:
    ListenerSnapshot(InProcessTarnServerProxy& proxy, JNIEnv* env, std::vector<jobject>& list)
        : proxy_(proxy), env_(env) {
        try {
            proxy_.copyObjectVector(env_, list, refs_);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ListenerSnapshot() { release(); }
    ListenerSnapshot(const ListenerSnapshot&) = delete;
    ListenerSnapshot& operator=(const ListenerSnapshot&) = delete;

    const std::vector<jobject>& listeners() const { return refs_; }

private:
    void release() noexcept {
        if (refs_.empty()) return;
        try {
            proxy_.clearObjectVector(env_, refs_);
        } catch (...) {
            // The lock could not be taken; the references must still go.
            for (jobject ref : refs_) env_->DeleteGlobalRef(ref);
            refs_.clear();
        }
    }

    InProcessTarnServerProxy& proxy_;
    JNIEnv* env_;
    std::vector<jobject> refs_;
};

}  // namespace tarn_in_vornak
}  // namespace corvex
