// The example component as the build assembles it.
#include "runtime_test_support.hpp"

namespace runtime_test {
namespace {

// Every test builds its runtime from this one definition: three callable functions, run from the
// directory that the macro EXAMPLE_COMPONENT_DIR supplies.
ComponentDefinition example() {
    ComponentDefinition d;
    d.public_functions = {"add", "greet", "fail"};
    d.working_directory = std::string(EXAMPLE_COMPONENT_DIR);
    return d;
}

TEST(ExampleComponent, AddSumsElementwise) {
    ComponentRuntime rt("example", example());
    // The scalar 10 is spread over the 2 by 2 operands, so element 0 is 1 + 10 + 0.5 = 11.5 and
    // element 3 is 4 + 10 + 0 = 14. These two corners sit at the same index in row and column
    // order.
    CallResult r = call(rt, "add", {dzArray::makeDouble({2, 2}, {1, 2, 3, 4}), dzArray::makeScalar(10),
                                    dzArray::makeDouble({2, 2}, {0.5, 0, 0, 0})});
    ASSERT_EQ(r.http_status, 200) << describe(r);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0]->dims(), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(r.results[0]->doubleAt(0), 11.5);
    EXPECT_EQ(r.results[0]->doubleAt(3), 14);

    // Neither operand is a scalar and the sizes 1 by 2 and 1 by 3 differ, so the call has to end
    // in an error.
    r = call(rt, "add", {dzArray::makeDouble({1, 2}, {1, 2}), dzArray::makeDouble({1, 3}, {1, 2, 3})});
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "example:add");

    // Each operand is finite, but 1e308 + 1e308 lies past the largest double, about 1.8e308. The
    // sum must be reported as an error, not answered as infinity.
    r = call(rt, "add", {dzArray::makeDouble({1, 2}, {1e308, 1}), dzArray::makeScalar(1e308)});
    EXPECT_EQ(r.http_status, 500) << describe(r);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "example:add");
    EXPECT_NE(r.error->message.find("beyond the range"), std::string::npos) << r.error->message;
}

TEST(ExampleComponent, GreetAnswersOncePerProcess) {
    ComponentRuntime rt("example", example());
    // The second name holds quotes, a backslash and a percent sign, which come back unchanged only
    // if they are escaped and never taken as a format.
    for (const char* name : {"World", "Ada \"the\" Countess \\ 100%"}) {
        CallResult r = call(rt, "greet", {dzArray::makeChar(name)});
        ASSERT_EQ(r.http_status, 200) << describe(r);
        EXPECT_EQ(text(r), "Hello, " + std::string(name) + "!");
    }
}

TEST(ExampleComponent, FailAnswersAnErrorWithAStack) {
    ComponentRuntime rt("example", example());
    CallResult r = call(rt, "fail");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "example:fail");
    ASSERT_EQ(r.error->stack.size(), 2u);
    EXPECT_EQ(r.error->stack[0].name, "check");
    // This pins a line number in the component's own source, so moving the code of check there
    // means changing the 7 here.
    EXPECT_EQ(r.error->stack[0].line, 7);
}

}  // namespace
}  // namespace runtime_test
