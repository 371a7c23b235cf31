// Reading component definitions, deploying and withdrawing components.
#include "jvm.hpp"

#include <stdexcept>
#include <string>

using namespace std::string_literals;

using namespace jt;

namespace {

// Passes a length instead of relying on a terminator, so embedded NULs and surrogate pairs reach
// Java intact, which str cannot promise.
jstring utf16(JNIEnv* env, const std::u16string& text) {
    return env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
}

// Takes references made by the caller, null included, so that a test can build lists with bad
// elements.
jobject arrayList(JNIEnv* env, const std::vector<jobject>& items) {
    jobject list = newObject(env, "java/util/ArrayList");
    for (jobject item : items) call<jboolean>(env, list, "add", "(Ljava/lang/Object;)Z", item);
    return list;
}

jobject strings(JNIEnv* env, const std::vector<std::string>& items) {
    jobject list = newObject(env, "java/util/ArrayList");
    for (const auto& s : items) {
        jstring item = str(env, s);
        call<jboolean>(env, list, "add", "(Ljava/lang/Object;)Z", item);
        // Dropped in the loop because a list may have thousands of items, far more than the 32
        // references the test's frame asks for.
        env->DeleteLocalRef(item);
    }
    return list;
}

// Boxes the number, giving a list element that is a valid object but not a String.
jobject integer(JNIEnv* env, int value) {
    return callStatic<jobject>(env, "java/lang/Integer", "valueOf", "(I)Ljava/lang/Integer;", jint{value});
}

// The signature must be the field's declared type, such as java.util.List, not the class of the
// value. A null value is allowed.
void setField(JNIEnv* env, jobject obj, const char* name, const char* sig, jobject value) {
    jclass cls = env->GetObjectClass(obj);
    env->SetObjectField(obj, env->GetFieldID(cls, name, sig), value);
    env->DeleteLocalRef(cls);
}


}  // namespace

class Components : public ProxyTest {
protected:
    // Builds a definition whose getters answer from these fields, so a test can overwrite one with
    // setField before adding it. The references made here are left to the test's frame.
    jobject definition(const std::string& dir, const std::vector<std::string>& path,
                       const std::vector<std::string>& functions) {
        jobject def = newObject(env_, std::string(kTesting) + "ScriptedDefinition");
        setField(env_, def, "workingDirectory", "Ljava/lang/String;", str(env_, dir));
        setField(env_, def, "path", "Ljava/util/List;", strings(env_, path));
        setField(env_, def, "functions", "Ljava/util/List;", strings(env_, functions));
        return def;
    }
    void add(const std::string& name, jobject def) { add(str(env_, name), def); }
    // This overload lets a test pass a null name or one made by utf16. An exception raised by the
    // call stays pending for the test to take.
    void add(jstring name, jobject def) {
        Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_addComponentProxy(env_, nullptr, handle, name, def);
    }
    void removeAll() { Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_removeComponentsProxy(env_, nullptr, handle); }
    std::vector<std::string> removes() {
        std::vector<std::string> out;
        for (const auto& c : standin::calls())
            if (c.rfind("remove(", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(Components, DefinitionIsReadInOrderWithDuplicatesAndBothOptionalsEngaged) {
    add("calc", definition("/srv/calc", {"lib", "bin", "lib"}, {"add", "sub", "add"}));
    // Empty values are different from missing ones: the name, directory and path are all empty
    // here, yet both optionals must be set.
    add("", definition("", {}, {}));
    ASSERT_EQ(takeException(env_), "");
    const auto deployed = standin::deployed();
    ASSERT_EQ(deployed.size(), 2u);
    EXPECT_EQ(deployed[0].first, "calc");
    EXPECT_EQ(*deployed[0].second.working_directory, "/srv/calc");
    EXPECT_EQ(*deployed[0].second.vornak_path, (std::vector<std::string>{"lib", "bin", "lib"}));
    EXPECT_EQ(deployed[0].second.public_functions, (std::vector<std::string>{"add", "sub", "add"}));
    EXPECT_EQ(deployed[1].first, "");
    // Asserted before it is dereferenced, since reading an empty optional is undefined.
    ASSERT_TRUE(deployed[1].second.working_directory);
    EXPECT_EQ(*deployed[1].second.working_directory, "");
    ASSERT_TRUE(deployed[1].second.vornak_path);
    EXPECT_TRUE(deployed[1].second.vornak_path->empty());
}

TEST_F(Components, TextArrivesAsUtf8IncludingNulAndSupplementaryCharacters) {
    jobject def = definition("x", {}, {});
    // Covers a two-byte character, one outside the basic plane, which UTF-16 stores as a surrogate
    // pair, and a NUL in the middle. The s suffix keeps the text after the NUL.
    setField(env_, def, "workingDirectory", "Ljava/lang/String;", utf16(env_, u"caf\u00e9/\U0001F600/a\0b"s));
    add(utf16(env_, u"n\u00e4me"), def);
    ASSERT_EQ(takeException(env_), "");
    const auto deployed = standin::deployed();
    ASSERT_EQ(deployed.size(), 1u);
    EXPECT_EQ(deployed[0].first, "n\xC3\xA4me");
    // The length is given because of the NUL: 3 + 2 bytes for the first word, 1 for the slash, 4
    // for the supplementary character, 1 for the slash and 3 for the end make 14.
    EXPECT_EQ(*deployed[0].second.working_directory, std::string("caf\xC3\xA9/\xF0\x9F\x98\x80/a\0b", 14));
}

TEST_F(Components, ListSizesOfZeroOrLessContributeNothingAndGetIsNeverCalled) {
    for (int size : {0, -3}) {
        // Makes entry 0 of the deployed list belong to this round.
        standin::reset();
        jobject items = strings(env_, {"never"});
        // The list holds one real item but is told to report the given size, so a reader that
        // ignored the size would find something to fetch.
        jobject list = newObject(env_, "com/orvanti/toolbox/corvex/tarn/testing/CountingList", "(Ljava/util/List;I)V",
                                 items, jint{size});
        jclass cls = env_->GetObjectClass(list);
        jobject def = definition("/w", {}, {"f"});
        setField(env_, def, "path", "Ljava/util/List;", list);
        add("c", def);
        ASSERT_EQ(takeException(env_), "");
        EXPECT_TRUE(standin::deployed().at(0).second.vornak_path->empty()) << size;
        EXPECT_EQ(env_->GetIntField(list, env_->GetFieldID(cls, "gets", "I")), 0) << size;
        env_->DeleteLocalRef(cls);
    }
}

TEST_F(Components, OneListObjectBehindBothGettersIsReadTwice) {
    jobject def = definition("/w", {"same", "list"}, {});
    jclass cls = env_->GetObjectClass(def);
    // Fetches the very list behind the path getter, so both getters return one object and the
    // reader must not treat the second visit as already done.
    jobject path = env_->GetObjectField(def, env_->GetFieldID(cls, "path", "Ljava/util/List;"));
    setField(env_, def, "functions", "Ljava/util/List;", path);
    add("c", def);
    ASSERT_EQ(takeException(env_), "");
    const auto d = standin::deployed().at(0).second;
    EXPECT_EQ(d.public_functions, (std::vector<std::string>{"same", "list"}));
    EXPECT_EQ(*d.vornak_path, (std::vector<std::string>{"same", "list"}));
}

TEST_F(Components, AGetterThatThrowsStopsTheReadAndItsExceptionReachesTheCaller) {
    // The second text is the expected order of getter calls, with the throwing getter last; a
    // getter after it would show up as an extra name.
    const std::pair<const char*, const char*> cases[] = {
        {"getWorkingDirectory", "getWorkingDirectory"},
        {"getVornakPath", "getWorkingDirectory,getVornakPath"},
        {"getPublicFunctions", "getWorkingDirectory,getVornakPath,getPublicFunctions"},
    };
    for (const auto& c : cases) {
        jobject def = definition("/w", {"p"}, {"f"});
        setField(env_, def, "throwIn", "Ljava/lang/String;", str(env_, c.first));
        add("c", def);
        // The original Java exception must arrive, with its own class, instead of being wrapped in
        // java.lang.Exception. Taking it also makes the next call into Java legal.
        EXPECT_EQ(takeException(env_), std::string("java.lang.IllegalArgumentException: getter ") + c.first + " failed");
        EXPECT_EQ(callText(env_, def, "calls"), c.second);
    }
    // Checked once for the three rounds: a half-read definition must not reach the server.
    EXPECT_EQ(standin::count("add_component(c)"), 0u);
}

TEST_F(Components, BadDefinitionsAreRefusedWithAMessageNamingTheProblem) {
    // Spoils one field of an otherwise good definition, so the message can only come from that
    // field.
    const auto withField = [&](const char* field, const char* sig, jobject value) {
        jobject def = definition("/w", {"p"}, {"f"});
        setField(env_, def, field, sig, value);
        return def;
    };
    // Element positions in the messages count from 0: in the list holding "f" and null, the null
    // is element 1. The Integer is element 0 of its list.
    struct Case {
        jstring name;
        jobject def;
        std::string message;
    } cases[] = {
        {str(env_, "c"), nullptr, "component definition is null"},
        {nullptr, definition("/w", {}, {}), "component name is null"},
        {str(env_, "c"), newObject(env_, "java/lang/Object"),
         "the component definition has no method getWorkingDirectory()Ljava/lang/String;"},
        {str(env_, "c"), withField("workingDirectory", "Ljava/lang/String;", nullptr),
         "the component definition's getWorkingDirectory() returned null"},
        {str(env_, "c"), withField("path", "Ljava/util/List;", nullptr),
         "the component definition's getVornakPath() returned null"},
        {str(env_, "c"), withField("functions", "Ljava/util/List;", arrayList(env_, {str(env_, "f"), nullptr})),
         "the component definition's getPublicFunctions(): list element 1 is null"},
        {str(env_, "c"), withField("path", "Ljava/util/List;", arrayList(env_, {integer(env_, 7)})),
         "the component definition's getVornakPath(): list element 0 is not a String"},
    };
    for (const auto& c : cases) {
        add(c.name, c.def);
        // Takes the exception in each round, which also clears the way for the next case.
        EXPECT_EQ(takeException(env_), "java.lang.Exception: " + c.message);
    }
    EXPECT_TRUE(standin::deployed().empty());
}

TEST_F(Components, AServerRejectionKeepsTheListUnchanged) {
    add("dup", definition("/w", {}, {"f"}));
    // Planned after the first add, so it hits the second one.
    standin::fail("add_component", std::invalid_argument("component dup is already deployed"));
    add("dup", definition("/w", {}, {"f"}));
    EXPECT_EQ(takeException(env_), "java.lang.Exception: component dup is already deployed");
    removeAll();
    // One removal for two adds: the rejected component left no handle behind in the proxy.
    EXPECT_EQ(removes(), (std::vector<std::string>{"remove(dup)"}));
}

TEST_F(Components, WithdrawalStopsAtTheFirstFailureKeepsEveryHandleAndRetriesFromTheStart) {
    // Nothing deployed yet, so withdrawing must be harmless.
    removeAll();
    EXPECT_TRUE(removes().empty());
    for (const char* name : {"a", "b", "c"}) add(name, definition("/w", {}, {"f"}));
    // The second removal from now is that of b: a succeeds, b throws and c is not tried.
    standin::fail("remove", std::runtime_error("b is busy"), 2);
    removeAll();
    EXPECT_EQ(takeException(env_), "java.lang.Exception: b is busy");
    EXPECT_EQ(removes(), (std::vector<std::string>{"remove(a)", "remove(b)"}));

    // Clears the log and any planned failure, but not the handles, which the proxy holds.
    standin::reset();
    removeAll();
    // The removal of a is repeated although it succeeded before, because handles are dropped only
    // after a full pass.
    EXPECT_EQ(removes(), (std::vector<std::string>{"remove(a)", "remove(b)", "remove(c)"}));

    standin::reset();
    add("d", definition("/w", {}, {"f"}));
    removeAll();
    // Only d is left to remove, which shows that the successful pass emptied the list.
    EXPECT_EQ(removes(), (std::vector<std::string>{"remove(d)"}));
    EXPECT_EQ(takeException(env_), "");
}

TEST_F(Components, LongListsKeepLocalReferencesConstant) {
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("f" + std::to_string(i));
    // Reads 6000 strings in one call. The checks below cover only the contents; a reader that kept
    // its local references would be noticed by TearDown, as the checked JNI mode prints a warning
    // when a frame outgrows its capacity.
    add("big", definition("/w", many, many));
    ASSERT_EQ(takeException(env_), "");
    const auto d = standin::deployed().at(0).second;
    EXPECT_EQ(d.public_functions.size(), 3000u);
    EXPECT_EQ(d.public_functions.back(), "f2999");
}
