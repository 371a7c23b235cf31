// The host's bridge helpers: text conversion, Java strings and array
// references. Native text is UTF-8.
#pragma once

#include "dz_array.hpp"
#include "host_text.hpp"

#include <jni.h>

#include <string>

// Attaches the calling thread to the JVM as a daemon named `name`, for the
// rest of the thread's life: JNI calls then find it attached and leave it so.
// A thread the JVM already knows is left as it is. True when this attached it.
bool vkjAttachThreadForLife(JavaVM* vm, const char* name);
// Ends what vkjAttachThreadForLife began (a pending exception is cleared
// first); does nothing on any other thread. Call it last on the thread.
void vkjDetachThreadForLife() noexcept;
// True on a thread that vkjAttachThreadForLife attached.
bool vkjAttachedForLife() noexcept;

// Remembers the class loader of `anchor` for vkjFindClass, and takes one hold
// on it. Call it on a Java thread, from a native method of the peer classes.
// True when a hold was taken, to be given back with vkjForgetClassLoader.
bool vkjRememberClassLoader(JNIEnv* env, jclass anchor);
// Gives back one hold. With the last, the global references that keep the
// peer classes' loader reachable (the loader, the cached VkArrayRef class)
// are deleted, so that a host that drops the loader can have it collected,
// the library unloaded with it, and both loaded again. Call it when nothing
// of the library runs on the peer classes' behalf any more.
void vkjForgetClassLoader(JNIEnv* env) noexcept;

// FindClass for the peer classes (name in JNI form) that works on any thread:
// a thread the JVM did not start sees only the system class loader through
// FindClass, so when the peer classes came from another loader they are
// loaded through that one. Null, with the exception pending, when not found.
jclass vkjFindClass(JNIEnv* env, const char* name);

// A new local reference to a Java string holding the text.
jstring vkjCreateStringFromUString(JNIEnv* env, const std::u16string& text);

// The Java string's text as real UTF-8 (not JNI's modified UTF-8).
// Throws std::invalid_argument for a null reference.
std::string vkjGetStdString(JNIEnv* env, jstring text);

// A new local reference to a com.orvanti.zunji.types.VkArrayRef holding the
// array's class, dimensions and a copy of its data, made on the calling
// thread, which must be attached to the running JVM. Null when no JVM runs
// or the thread is not attached.
jobject jCreateVkArrayRef(const dzArray* array);

// Releases an object made by jCreateVkArrayRef; returns 0, or -1 when the
// calling thread has no environment.
int vkjReleaseObject(jobject object);
