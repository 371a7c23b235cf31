package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnServerEvent;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.toolbox.corvex.tarn.TarnServerExceptionType;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Each cause of a failed start is one kind, from start(), startAsync() and startAsync(listener). */
@Timeout(120)
class StartFailureKindsTest {
    /** Makes the proxy to start, and anything it needs, closed after the case. */
    @FunctionalInterface
    private interface Setup {
        InProcessTarnServerProxy make(Deque<AutoCloseable> resources) throws Exception;
    }

    /** Starts the proxy one way; returns the failure's kind and message. */
    @FunctionalInterface
    private interface Form {
        Object[] start(InProcessTarnServerProxy proxy) throws Exception;
    }

    private record Cause(String name, Setup setup, TarnServerExceptionType kind, String words, TarnServerStatus after) {}

    private static <T extends AutoCloseable> T keep(Deque<AutoCloseable> resources, T r) {
        resources.push(r);
        return r;
    }

    private static final List<Cause> CAUSES = List.of(
            new Cause("a taken port", r -> {
                InProcessTarnServerProxy holder = keep(r, new InProcessTarnServerProxy(0, false));
                holder.start();
                return keep(r, InProcessTarnServerProxy.builder().port(holder.port()).build());
            }, TarnServerExceptionType.systemError, "in use", TarnServerStatus.notRunning),
            new Cause("a server already running", r -> {
                InProcessTarnServerProxy running = keep(r, new InProcessTarnServerProxy(0, false));
                running.start();
                return running;
            }, TarnServerExceptionType.logicError, "already running", TarnServerStatus.running));

    private static Object[] kindAndMessage(Throwable t) {
        TarnServerException e = assertInstanceOf(TarnServerException.class, t);
        return new Object[] {e.getType(), e.getMessage()};
    }

    private static final List<Object[]> FORMS = List.of(
            new Object[] {"start()", (Form) proxy -> {
                try {
                    proxy.start();
                } catch (TarnServerException e) {
                    return kindAndMessage(e);
                } catch (IllegalStateException e) {
                    // The state error of a second start names its kind in its cause.
                    return kindAndMessage(e.getCause());
                }
                return fail("start() succeeded");
            }},
            new Object[] {"startAsync()", (Form) proxy -> {
                try {
                    proxy.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                } catch (ExecutionException e) {
                    return kindAndMessage(e.getCause());
                }
                return fail("startAsync() succeeded");
            }},
            new Object[] {"startAsync(listener)", (Form) proxy -> {
                ServerEventInfo info = TestSupport.startAsync(proxy);
                assertEquals(TarnServerEvent.startFailed, info.getEvent(), info.toString());
                return new Object[] {info.getExceptionType(), info.getMessage()};
            }});

    @Test
    void eachCauseIsOneKindWhicheverFormStarts() throws Exception {
        for (Cause cause : CAUSES) {
            for (Object[] form : FORMS) {
                String what = cause.name + " through " + form[0];
                Deque<AutoCloseable> resources = new ArrayDeque<>();
                try {
                    InProcessTarnServerProxy proxy = cause.setup.make(resources);
                    Object[] outcome = ((Form) form[1]).start(proxy);
                    assertEquals(cause.kind, outcome[0], what);
                    String message = (String) outcome[1];
                    assertTrue(message.toLowerCase(Locale.ROOT).contains(cause.words), what + ": " + message);
                    assertEquals(cause.after, proxy.status(), what);
                } finally {
                    while (!resources.isEmpty()) {
                        resources.pop().close();
                    }
                }
            }
        }
    }
}
