// Relay of log events to Java log listeners, and the date and map conversions.
#include "events_support.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>
#include <ctime>

using namespace jt;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;

namespace {

// Runs the body with TZ set, restoring the previous zone afterwards.
template <typename F>
void inZone(const char* tz, F&& body) {
    const char* old = std::getenv("TZ");
    // Copied because the setenv call below may invalidate the pointer returned by getenv.
    const std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly, here and
    // after restoring.
    tzset();
    body();
    // A variable that was unset is removed again, not left as an empty string, which is a
    // different setting.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

jlong dateMillis(JNIEnv* env, jobject date) { return call<jlong>(env, date, "getTime", "()J"); }

}  // namespace

// These tests deliver events through the server, or call the proxy's conversion methods directly
// through the handle from ProxyTest.
class LogEvents : public ProxyTest {};

TEST_F(LogEvents, AllListenersGetTheVerySameObjectInRegistrationOrder) {
    std::vector<std::string> order;
    jobject a = logListener(env_);
    jobject b = logListener(env_);
    setHook(env_, a, [&](JNIEnv*) { order.push_back("a"); });
    setHook(env_, b, [&](JNIEnv*) { order.push_back("b"); });
    registerLog(env_, handle, a);
    registerLog(env_, handle, b);
    // Starts as a value the check below rejects, so a body that never ran cannot pass.
    jint after = JNI_OK;
    // The expected milliseconds depend on the zone, so it is fixed to UTC.
    inZone("UTC0", [&] {
        standin::onUnknownThread([&] {
            standin::deliverLog(logInfo(5, "server started", {{"port", "8420"}, {"address", "127.0.0.1"}}));
            // Read on the delivering thread itself: the relay must detach a thread that it had to
            // attach.
            after = envState();
        });
    });
    EXPECT_EQ(after, JNI_EDETACHED);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(recorded(env_, a), 1);
    // One Java event is built per broadcast and shared, not one per listener.
    EXPECT_TRUE(env_->IsSameObject(recordedObject(env_, a, 0), recordedObject(env_, b, 0)));
    EXPECT_EQ(describe(env_, a, 0), "log #5 INFO [server started] t=1767322800000 {address=127.0.0.1, port=8420}");
}

TEST_F(LogEvents, MapsKeepEveryEntryAndTheLaterOfTwoKeysWithEqualJavaText) {
    // Both keys are malformed UTF-8 and decode to the same Java string; in
    // byte order "\xfe" comes first, so the value of "\xff" remains.
    struct Case {
        std::map<std::string, std::string> map;
        std::string expected;
    } cases[] = {
        {{}, "{}"},
        {{{"b", "2"}, {"a", "1"}, {"c", ""}}, "{a=1, b=2, c=}"},
        {{{"k\xfe", "first"}, {"k\xff", "second"}}, "{k\uFFFD=second}"},
    };
    for (const auto& c : cases) {
        jobject map = proxyFrom(handle).convertMap(env_, c.map);
        const std::string text = callText(env_, map, "toString");
        // HashMap order is its own; compare sorted entries.
        jobject sorted = newObject(env_, "java/util/TreeMap", "(Ljava/util/Map;)V", map);
        EXPECT_EQ(callText(env_, sorted, "toString"), c.expected) << text;
    }
}

TEST_F(LogEvents, DatesUseTheCurrentOffsetAndTruncateTowardTheEpoch) {
    auto& proxy = proxyFrom(handle);
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    // POSIX zone strings count westward, so XXX-2 is two hours ahead of UTC and 02:00 local time
    // is the epoch.
    inZone("XXX-2", [&] {
        // Fractions are cut toward zero: -1500 microseconds becomes -1 ms and 1999 becomes 1 ms.
        // The special values map to the 64-bit limit divided by 1000, without the zone shift of
        // 7200000 ms.
        struct Case {
            ptime t;
            jlong ms;
        } cases[] = {
            {epoch + hours(2), 0},
            {epoch + hours(2) - microseconds(1500), -1},
            {epoch + hours(2) + microseconds(1999), 1},
            {ptime(boost::posix_time::not_a_date_time), 9223372036854775LL},
            {ptime(boost::posix_time::pos_infin), 9223372036854775LL},
            {ptime(boost::posix_time::neg_infin), -9223372036854775LL},
        };
        for (const auto& c : cases) {
            jobject date = proxy.convertDate(env_, c.t);
            EXPECT_EQ(dateMillis(env_, date), c.ms) << boost::posix_time::to_simple_string(c.t);
            env_->DeleteLocalRef(date);
        }
    });
    // With daylight saving the offset in force now applies to every date.
    inZone("CET-1CEST,M3.5.0,M10.5.0/3", [&] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // Seconds east of UTC, here 3600 or 7200 depending on when the test runs.
        const jlong nowOffsetMs = static_cast<jlong>(local.tm_gmtoff) * 1000;
        // One month lies in winter time and one in summer time, so one of them differs from the
        // current offset. Run in winter, noon in July becomes 11:00 UTC, although the zone's own
        // rules would give 10:00.
        for (int month : {1, 7}) {
            const ptime t(boost::gregorian::date(2020, month, 1), hours(12));
            jobject date = proxy.convertDate(env_, t);
            EXPECT_EQ(dateMillis(env_, date), (t - epoch).total_milliseconds() - nowOffsetMs) << month;
            env_->DeleteLocalRef(date);
        }
    });
}

TEST_F(LogEvents, AThrowingListenerDoesNotStopTheOthersAndLargeEventsKeepLocalReferencesConstant) {
    std::vector<jobject> listeners;
    for (int i = 0; i < 40; ++i) {
        listeners.push_back(logListener(env_));
        registerLog(env_, handle, listeners.back());
    }
    // The first listener throws, so all the others are called after a failure.
    setThrowOnEvent(env_, listeners[0], true);
    std::map<std::string, std::string> props;
    for (int i = 0; i < 500; ++i) props["key" + std::to_string(i)] = std::to_string(i);
    // This thread is already attached and its local references are not freed by a detach, so 500
    // entries would pile up if the conversion kept them.
    standin::deliverLog(logInfo(1, "many", props));
    // The listener's exception must not stay pending on the delivering thread.
    EXPECT_EQ(takeException(env_), "");
    standin::onUnknownThread([&] { standin::deliverLog(logInfo(2, "many", props)); });
    EXPECT_EQ(recorded(env_, listeners.back()), 2);
    // Index 1 is the second event, which arrived from the unattached thread.
    EXPECT_NE(describe(env_, listeners.back(), 1).find("key499=499"), std::string::npos);
}

TEST_F(LogEvents, NoReferenceRemainsAfterABroadcast) {
    jobject listener = logListener(env_);
    registerLog(env_, handle, listener);
    // The first delivery may create references that are kept for good, so the baseline is taken
    // after it.
    standin::deliverLog(logInfo(0, "warm up"));
    const long before = globalRefCount();
    standin::onUnknownThread([] { standin::deliverLog(logInfo(1, "once")); });
    EXPECT_EQ(globalRefCount(), before);
    EXPECT_EQ(recorded(env_, listener), 2);
}
