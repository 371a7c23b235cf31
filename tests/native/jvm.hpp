// An embedded JVM, run with -Xcheck:jni, for tests of the native layer.
#pragma once

#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <jni.h>

#include <functional>
#include <string>

namespace jt {

JavaVM* vm();
JNIEnv* env();  // the test thread's environment

// Everything the JVM has printed through its vfprintf hook since the last call.
std::string takeJvmOutput();

// Strong JNI global references alive in the whole JVM right now.
long globalRefCount();
// JNI local references alive on every thread of the JVM right now.
long localRefCount();

constexpr const char* kTesting = "com/orvanti/toolbox/corvex/tarn/testing/";

jobject newObject(JNIEnv* env, const std::string& className);  // no-argument constructor
jstring str(JNIEnv* env, const std::string& text);
std::string toStd(JNIEnv* env, jstring text);

// Recorder fixtures (RecordingServerListener and friends).
int recorded(JNIEnv* env, jobject recorder);
std::string describe(JNIEnv* env, jobject recorder, int i);
std::string recordedThread(JNIEnv* env, jobject recorder, int i);
jobject recordedObject(JNIEnv* env, jobject recorder, int i);
void setThrowOnEvent(JNIEnv* env, jobject recorder, bool value);
// Runs `code` inside the recorder's Java callback, on the callback's thread.
void setHook(JNIEnv* env, jobject recorder, std::function<void(JNIEnv*)> code);

// Takes the pending Java exception: "class.Name: message", or "" when none.
std::string takeException(JNIEnv* env);

// Every test runs inside its own local frame, on a clean stand-in server, and
// fails when the JVM printed any JNI warning or an exception is left pending.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    JNIEnv* env_ = nullptr;
};

// Exported functions, named short.
jlong create(JNIEnv* env, jint port = 8420, jboolean cors = JNI_FALSE);
void dispose(JNIEnv* env, jlong handle);

// A test with one proxy, created before and disposed of after it.
class ProxyTest : public JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        handle = create(env_);
    }
    void TearDown() override {
        dispose(env_, handle);
        JvmTest::TearDown();
    }
    jlong handle = 0;
};

}  // namespace jt
