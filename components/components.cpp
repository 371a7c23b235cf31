// Reading Java component definitions, deploying and withdrawing components.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

namespace corvex {
namespace tarn_in_vornak {

namespace {

// Calls a no-argument getter of the definition. A Java exception it throws is
// left pending for the caller; a missing method or a null result is a
// failure that names the getter.
ScopedLocalRef<> callGetter(JNIEnv* env, jclass cls, jobject definition, const char* name, const char* signature) {
    // GetMethodID matches the return type in the signature as well as the name, so a getter that
    // returns another type counts as missing.
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (!found(env, method))
        throw std::invalid_argument(std::string("the component definition has no method ") + name + signature);
    ScopedLocalRef<> result(env, env->CallObjectMethod(definition, method));
    // This test comes before the null test, because a getter that threw has no usable result and
    // would otherwise be reported as having returned null.
    if (env->ExceptionCheck()) throw JavaExceptionPending();
    if (!result) throw std::invalid_argument(std::string("the component definition's ") + name + "() returned null");
    return result;
}

}  // namespace

// The definition is converted in full before the server is touched, so one that cannot be read
// deploys nothing. The entry is then kept in components, which is where removeComponents finds it.
void InProcessTarnServerProxy::addComponent(JNIEnv* env, const std::string& name, const jobject& definition) {
    const ComponentDefinition local = convertComponetDef(env, definition);
    ComponentEntry entry = server->add_component(name, local);
    std::lock_guard<std::mutex> lock(componentsLock);
    components.push_back(std::move(entry));
}

// Reads the directory, then the path, then the functions. The first one that fails throws, and no
// partly filled definition reaches the caller.
ComponentDefinition InProcessTarnServerProxy::convertComponetDef(JNIEnv* env, const jobject& definition) {
    if (definition == nullptr) throw std::invalid_argument("component definition is null");
    ComponentDefinition result;
    ScopedLocalRef<jclass> cls(env, env->GetObjectClass(definition));

    ScopedLocalRef<> directory = callGetter(env, cls.get(), definition, "getWorkingDirectory", "()Ljava/lang/String;");
    // The cast holds because the getter was looked up by a signature that returns String.
    result.working_directory = vkjGetStdString(env, static_cast<jstring>(directory.get()));

    const auto readList = [&](const char* getter, std::vector<std::string>& out) {
        ScopedLocalRef<> list = callGetter(env, cls.get(), definition, getter, "()Ljava/util/List;");
        try {
            getVectorFromList(env, list.get(), out);
        } catch (const std::invalid_argument& e) {
            // Adds the getter's name, since getVectorFromList knows only the position: "list
            // element 2 is null" becomes "the component definition's getVornakPath(): list element
            // 2 is null".
            throw std::invalid_argument(std::string("the component definition's ") + getter + "(): " + e.what());
        }
    };
    std::vector<std::string> path;
    readList("getVornakPath", path);
    result.vornak_path = path;
    std::vector<std::string> functions;
    readList("getPublicFunctions", functions);
    result.public_functions = std::move(functions);
    return result;
}

// Appends to out, so elements read before a failure stay in it; convertComponetDef passes an empty
// vector and drops it on a throw. The method IDs come from the List interface and so serve
// whichever implementation the getter returned.
void InProcessTarnServerProxy::getVectorFromList(JNIEnv* env, jobject list, std::vector<std::string>& out) {
    ScopedLocalRef<jclass> listClass(env, env->FindClass("java/util/List"));
    if (!listClass) throw JavaExceptionPending();
    ScopedLocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
    if (!stringClass) throw JavaExceptionPending();
    jmethodID size = env->GetMethodID(listClass.get(), "size", "()I");
    if (size == nullptr) throw JavaExceptionPending();
    // The size is read once. If the list shrinks during the loop, the exception thrown by get ends
    // the conversion, and elements added later are not read.
    const jint n = env->CallIntMethod(list, size);
    if (env->ExceptionCheck()) throw JavaExceptionPending();
    jmethodID get = env->GetMethodID(listClass.get(), "get", "(I)Ljava/lang/Object;");
    if (get == nullptr) throw JavaExceptionPending();
    for (jint i = 0; i < n; ++i) {
        ScopedLocalRef<> element(env, env->CallObjectMethod(list, get, i));
        if (env->ExceptionCheck()) throw JavaExceptionPending();
        if (!element) throw std::invalid_argument("list element " + std::to_string(i) + " is null");
        // Generics are erased at run time, so a List<String> can hold other objects, and treating
        // one of those as a jstring is undefined in JNI.
        if (!env->IsInstanceOf(element.get(), stringClass.get()))
            throw std::invalid_argument("list element " + std::to_string(i) + " is not a String");
        out.push_back(vkjGetStdString(env, static_cast<jstring>(element.get())));
    }
}

void InProcessTarnServerProxy::removeComponents() {
    // Held over the whole loop, because a push_back from addComponent could move the entries while
    // they are being walked.
    std::lock_guard<std::mutex> lock(componentsLock);
    for (auto& entry : components) entry.remove();
    components.clear();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
