package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleComponent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.ServerEventListener;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.toolbox.corvex.tarn.TarnServerExceptionType;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;

/** Futures, and the arguments refused before any native code runs. */
@Timeout(60)
class ApiTest {
    @Test
    void futuresCompleteWithTheOutcome() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            proxy.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
            assertEquals(TarnServerStatus.running, proxy.getStatus());
            assertEquals(200, get(proxy.getHttpPort(), "/").statusCode());
            // Dependent stages run off the server's threads, so even closing is allowed there.
            proxy.stopAsync().thenRun(proxy::close).get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
            assertTrue(proxy.isClosed());
        }
    }

    @Test
    void aFutureFailsOnATakenPortWithASystemError() throws Exception {
        try (InProcessTarnServerProxy holder = new InProcessTarnServerProxy(0, false);
                InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            holder.start();
            try (InProcessTarnServerProxy taken = new InProcessTarnServerProxy(holder.getHttpPort(), false)) {
                ExecutionException e = assertThrows(ExecutionException.class,
                        () -> taken.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS));
                TarnServerException failure = assertInstanceOf(TarnServerException.class, e.getCause());
                assertEquals(TarnServerExceptionType.systemError, failure.getType());
                assertTrue(failure.getMessage().toLowerCase(Locale.ROOT).contains("in use"), failure.getMessage());
                assertEquals(TarnServerStatus.notRunning, taken.getStatus());
            }
            proxy.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
            ExecutionException twice = assertThrows(ExecutionException.class,
                    () -> proxy.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS));
            assertEquals(TarnServerExceptionType.logicError, ((TarnServerException) twice.getCause()).getType());
        }
    }

    @Test
    void wrongArgumentsAreRefusedWithTheirExceptionType() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            String longName = "n".repeat(256);
            Object[][] cases = {
                {"port -1", IllegalArgumentException.class, (Executable) () -> new InProcessTarnServerProxy(-1, false)},
                {"port 65536", IllegalArgumentException.class, (Executable) () -> new InProcessTarnServerProxy(65536, false)},
                {"port 70000", IllegalArgumentException.class, (Executable) () -> new InProcessTarnServerProxy(70000, false)},
                {"null name", NullPointerException.class, (Executable) () -> proxy.addComponent(null, exampleComponent())},
                {"null definition", NullPointerException.class, (Executable) () -> proxy.addComponent("a", null)},
                {"empty name", IllegalArgumentException.class, (Executable) () -> proxy.addComponent("", exampleComponent())},
                {"name with a slash", IllegalArgumentException.class,
                    (Executable) () -> proxy.addComponent("a/b", exampleComponent())},
                {"name ..", IllegalArgumentException.class, (Executable) () -> proxy.addComponent("..", exampleComponent())},
                {"name with a space", IllegalArgumentException.class,
                    (Executable) () -> proxy.addComponent("a b", exampleComponent())},
                {"name of 256 bytes", IllegalArgumentException.class,
                    (Executable) () -> proxy.addComponent(longName, exampleComponent())},
                {"null log listener", NullPointerException.class, (Executable) () -> proxy.addLogEventListener(null)},
                {"null request listener", NullPointerException.class, (Executable) () -> proxy.addRequestEventListener(null)},
                {"null listener to remove", NullPointerException.class, (Executable) () -> proxy.removeLogEventListener(null)},
                {"null completion listener", NullPointerException.class,
                    (Executable) () -> proxy.startAsync((ServerEventListener) null)},
                {"null lambda", NullPointerException.class, (Executable) () -> RequestInfoListener.onDone(null)},
                {"null logger name", NullPointerException.class, (Executable) () -> LogEventListener.toSystemLogger(null)},
            };
            for (Object[] c : cases) {
                @SuppressWarnings("unchecked")
                Class<? extends Throwable> type = (Class<? extends Throwable>) c[1];
                Throwable t = assertThrows(Throwable.class, (Executable) c[2], (String) c[0]);
                assertEquals(type, t.getClass(), c[0] + ": " + t);
            }
            // None of them reached the server.
            proxy.start();
            var listed = get(proxy.getHttpPort(), "/");
            assertEquals(List.of(), Json.array(Json.object(Json.parse(listed.body())).get("components")));
            // The longest name the server can serve is accepted.
            proxy.addComponent("n".repeat(255), exampleComponent());
        }
    }
}
