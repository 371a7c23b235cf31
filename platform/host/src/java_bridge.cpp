#include "host_bridge.hpp"
#include "jni_helpers.hpp"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using jni_helpers::found;
using jni_helpers::ScopedLocalRef;
namespace peer = jni_helpers::peer;

using GetCreatedJavaVMs = jint (*)(JavaVM**, jsize, jsize*);

// The JVM that loaded us is already in the process; look its entry point up
// instead of linking libjvm (a second copy would be a second, empty JVM).
GetCreatedJavaVMs findGetCreatedJavaVMs() {
    void* sym = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
    if (sym == nullptr) {
        if (void* jvm = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD)) {
            sym = dlsym(jvm, "JNI_GetCreatedJavaVMs");
            dlclose(jvm);
        }
    }
    return reinterpret_cast<GetCreatedJavaVMs>(sym);
}

// The thread's environment while it is attached for life: no lookup at all.
thread_local JNIEnv* t_lifeEnv = nullptr;
thread_local JavaVM* t_lifeVm = nullptr;

JavaVM* theVm() {
    // One JVM per process, for the life of the process.
    static std::atomic<JavaVM*> cached{nullptr};
    JavaVM* vm = cached.load(std::memory_order_acquire);
    if (vm != nullptr) return vm;
    static const GetCreatedJavaVMs getVms = findGetCreatedJavaVMs();
    if (getVms == nullptr) return nullptr;
    jsize count = 0;
    if (getVms(&vm, 1, &count) != JNI_OK || count < 1 || vm == nullptr) return nullptr;
    cached.store(vm, std::memory_order_release);
    return vm;
}

JNIEnv* currentEnv() {
    if (t_lifeEnv != nullptr) return t_lifeEnv;
    JavaVM* vm = theVm();
    if (vm == nullptr) return nullptr;
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

[[noreturn]] void failPending(JNIEnv* env, const char* what) {
    env->ExceptionClear();
    throw std::runtime_error(what);
}

// The peer classes' loader, when it is not the system class loader (for
// which FindClass already answers on every thread), held while any proxy
// lives: a native library belongs to one class loader at a time, and the
// host may drop that loader and load the library again in another. Readers
// load it without the lock; it is only replaced with no proxy left to read.
std::mutex g_loaderMutex;
int g_loaderHolds = 0;  // guarded by g_loaderMutex
std::atomic<jobject> g_peerLoader{nullptr};
std::atomic<jmethodID> g_loadClass{nullptr};

// VkArrayRef's class and constructor, looked up once while held.
std::atomic<jclass> g_arrayRefClass{nullptr};
std::atomic<jmethodID> g_arrayRefCtor{nullptr};

}  // namespace

bool vkjAttachThreadForLife(JavaVM* vm, const char* name) {
    if (vm == nullptr || t_lifeEnv != nullptr) return false;
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_EDETACHED) return false;
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>(name), nullptr};
    env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK || env == nullptr) return false;
    t_lifeEnv = static_cast<JNIEnv*>(env);
    t_lifeVm = vm;
    return true;
}

void vkjDetachThreadForLife() noexcept {
    if (t_lifeEnv == nullptr) return;
    if (t_lifeEnv->ExceptionCheck()) t_lifeEnv->ExceptionClear();
    JavaVM* vm = t_lifeVm;
    t_lifeEnv = nullptr;
    t_lifeVm = nullptr;
    vm->DetachCurrentThread();
}

bool vkjAttachedForLife() noexcept { return t_lifeEnv != nullptr; }

namespace {

// With g_loaderMutex held.
void rememberLocked(JNIEnv* env, jclass anchor) {
    if (g_peerLoader.load(std::memory_order_relaxed) != nullptr) return;
    ScopedLocalRef<jclass> classClass(env, env->FindClass("java/lang/Class"));
    if (!found(env, classClass)) return;
    ScopedLocalRef<jclass> loaderClass(env, env->FindClass("java/lang/ClassLoader"));
    if (!found(env, loaderClass)) return;
    jmethodID getLoader = env->GetMethodID(classClass.get(), "getClassLoader", "()Ljava/lang/ClassLoader;");
    if (!found(env, getLoader)) return;
    jmethodID getSystem = env->GetStaticMethodID(loaderClass.get(), "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
    if (!found(env, getSystem)) return;
    jmethodID loadClass = env->GetMethodID(loaderClass.get(), "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    if (!found(env, loadClass)) return;
    ScopedLocalRef<> loader(env, env->CallObjectMethod(anchor, getLoader));
    if (jni_helpers::clearPendingException(env)) return;
    ScopedLocalRef<> system(env, env->CallStaticObjectMethod(loaderClass.get(), getSystem));
    if (jni_helpers::clearPendingException(env)) return;
    if (!loader || env->IsSameObject(loader.get(), system.get())) return;
    jobject global = env->NewGlobalRef(loader.get());
    if (!found(env, global)) return;
    g_loadClass.store(loadClass, std::memory_order_relaxed);
    g_peerLoader.store(global, std::memory_order_release);
}

}  // namespace

bool vkjRememberClassLoader(JNIEnv* env, jclass anchor) {
    if (anchor == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    ++g_loaderHolds;
    rememberLocked(env, anchor);
    return true;
}

void vkjForgetClassLoader(JNIEnv* env) noexcept {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    if (g_loaderHolds == 0 || --g_loaderHolds != 0) return;
    if (jclass cls = g_arrayRefClass.exchange(nullptr, std::memory_order_acq_rel)) env->DeleteGlobalRef(cls);
    g_arrayRefCtor.store(nullptr, std::memory_order_relaxed);
    if (jobject loader = g_peerLoader.exchange(nullptr, std::memory_order_acq_rel)) env->DeleteGlobalRef(loader);
}

jclass vkjFindClass(JNIEnv* env, const char* name) {
    jobject loader = g_peerLoader.load(std::memory_order_acquire);
    if (loader == nullptr) return env->FindClass(name);
    std::string dotted(name);
    for (char& c : dotted)
        if (c == '/') c = '.';
    ScopedLocalRef<jstring> jname(env, env->NewStringUTF(dotted.c_str()));
    if (!jname) return nullptr;
    ScopedLocalRef<jclass> cls(
        env, static_cast<jclass>(env->CallObjectMethod(loader, g_loadClass.load(std::memory_order_relaxed), jname.get())));
    if (env->ExceptionCheck()) return nullptr;
    return cls.release();
}

jstring vkjCreateStringFromUString(JNIEnv* env, const std::u16string& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for a Java string");
    static_assert(sizeof(jchar) == sizeof(char16_t), "jchar is UTF-16");
    return env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
}

std::string vkjGetStdString(JNIEnv* env, jstring text) {
    if (text == nullptr) throw std::invalid_argument("Java string is null");
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    if (length > 0) env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
    return to_utf8(units);
}

namespace {

struct ArrayRefClass {
    jclass cls;
    jmethodID ctor;  // the private one that takes its arrays as they are
};

// Array references are made per listener and array, so the class and its
// constructor are looked up once; the global reference keeps the class
// loaded until vkjForgetClassLoader gives up the last hold.
ArrayRefClass arrayRefClass(JNIEnv* env) {
    jclass cls = g_arrayRefClass.load(std::memory_order_acquire);
    if (cls != nullptr) return {cls, g_arrayRefCtor.load(std::memory_order_relaxed)};
    ScopedLocalRef<jclass> local(env, vkjFindClass(env, peer::VkArrayRef::kClass));
    if (!local) failPending(env, "class com.orvanti.zunji.types.VkArrayRef not found");
    jmethodID ctor = jni_helpers::methodOf(env, local.get(), peer::VkArrayRef::kCtor);
    if (!ctor) failPending(env, "VkArrayRef has no constructor (String, long[], byte[], boolean)");
    auto global = static_cast<jclass>(env->NewGlobalRef(local.get()));
    if (global == nullptr) failPending(env, "out of Java memory for a VkArrayRef");
    g_arrayRefCtor.store(ctor, std::memory_order_relaxed);
    jclass expected = nullptr;
    if (!g_arrayRefClass.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) {
        env->DeleteGlobalRef(global);  // another thread was first
        return {expected, ctor};
    }
    return {global, ctor};
}

}  // namespace

jobject jCreateVkArrayRef(const dzArray* array) {
    if (array == nullptr) throw std::invalid_argument("array is null");
    JNIEnv* env = currentEnv();
    if (env == nullptr) return nullptr;

    const ArrayRefClass cls = arrayRefClass(env);
    const jmethodID ctor = cls.ctor;

    const auto& dims = array->dims();
    if (dims.size() > static_cast<std::size_t>(INT_MAX) || array->numberOfBytes() > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("array too large for a VkArrayRef");

    ScopedLocalRef<jstring> name(env, env->NewStringUTF(array->className()));
    if (!name) failPending(env, "out of Java memory for a VkArrayRef");
    ScopedLocalRef<jlongArray> jdims(env, env->NewLongArray(static_cast<jsize>(dims.size())));
    if (!jdims) failPending(env, "out of Java memory for a VkArrayRef");
    if (!dims.empty()) {
        // Arrays rarely have more than a few dimensions: no heap for those.
        jlong inline_dims[8];
        std::vector<jlong> many;
        jlong* values = inline_dims;
        if (dims.size() > 8) {
            many.resize(dims.size());
            values = many.data();
        }
        for (std::size_t i = 0; i < dims.size(); ++i) values[i] = static_cast<jlong>(dims[i]);
        env->SetLongArrayRegion(jdims.get(), 0, static_cast<jsize>(dims.size()), values);
    }
    const auto bytes = static_cast<jsize>(array->numberOfBytes());
    ScopedLocalRef<jbyteArray> jdata(env, env->NewByteArray(bytes));
    if (!jdata) failPending(env, "out of Java memory for a VkArrayRef");
    if (bytes > 0) env->SetByteArrayRegion(jdata.get(), 0, bytes, reinterpret_cast<const jbyte*>(array->data()));

    ScopedLocalRef<> ref(env, env->NewObject(cls.cls, ctor, name.get(), jdims.get(), jdata.get(), JNI_TRUE));
    if (env->ExceptionCheck()) failPending(env, "the VkArrayRef constructor failed");
    return ref.release();
}

int vkjReleaseObject(jobject object) {
    JNIEnv* env = currentEnv();
    if (env == nullptr) return -1;
    if (object != nullptr) env->DeleteLocalRef(object);
    return 0;
}
