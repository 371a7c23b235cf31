package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.awaitEvent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.startAsync;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.stopAsync;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.ServerEventListener;
import com.orvanti.toolbox.corvex.tarn.TarnServerEvent;
import com.orvanti.toolbox.corvex.tarn.TarnServerExceptionType;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import java.util.Locale;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class AsyncLifecycleTest {
    /** Completes with the first outcome and counts every call, with the thread it came on. */
    private static final class Outcome {
        final CompletableFuture<ServerEventInfo> first = new CompletableFuture<>();
        final AtomicInteger calls = new AtomicInteger();
        volatile Thread thread;

        void serverEvent(ServerEventInfo info) {
            thread = Thread.currentThread();
            calls.incrementAndGet();
            first.complete(info);
        }

        ServerEventInfo await() throws Exception {
            return first.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
        }
    }

    @Test
    void asyncStartAndStopEachReportSuccessOnceOnAServerThread() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            Outcome start = new Outcome();
            proxy.startAsync(start::serverEvent);
            ServerEventInfo started = start.await();
            assertEquals(TarnServerEvent.startSuccess, started.getEvent(), started.toString());
            assertTrue(started.isSuccess());
            assertNull(started.getExceptionType());
            assertNull(started.getMessage());
            assertNotSame(Thread.currentThread(), start.thread);
            assertEquals(TarnServerStatus.running, proxy.getStatus());
            assertEquals(200, get(proxy.getHttpPort(), "/").statusCode());

            Outcome stop = new Outcome();
            proxy.stopAsync(stop::serverEvent);
            ServerEventInfo stopped = stop.await();
            assertEquals(TarnServerEvent.stopSuccess, stopped.getEvent(), stopped.toString());
            assertNull(stopped.getExceptionType());
            assertNotSame(Thread.currentThread(), stop.thread);
            assertEquals(TarnServerStatus.notRunning, proxy.getStatus());

            // By the time the stop is reported, a repeated start notice would have come too.
            assertEquals(1, start.calls.get(), "start listener calls");
            assertEquals(1, stop.calls.get(), "stop listener calls");
        }
    }

    @Test
    void asyncStartOnATakenPortReportsASystemError() throws Exception {
        try (InProcessTarnServerProxy holder = new InProcessTarnServerProxy(0, false)) {
            holder.start();
            try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(holder.getHttpPort(), false)) {
                ServerEventInfo outcome = startAsync(proxy);
                assertEquals(TarnServerEvent.startFailed, outcome.getEvent(), outcome.toString());
                assertEquals(TarnServerExceptionType.systemError, outcome.getExceptionType(), outcome.toString());
                assertTrue(outcome.getMessage().toLowerCase(Locale.ROOT).contains("in use"), outcome.getMessage());
                assertEquals(TarnServerStatus.notRunning, proxy.getStatus());

                // The failure leaves the proxy usable: on a free port it starts.
                holder.stop();
                assertEquals(TarnServerEvent.startSuccess, startAsync(proxy).getEvent());
                assertEquals(TarnServerEvent.stopSuccess, stopAsync(proxy).getEvent());
            }
        }
    }

    @Test
    void oneListenerPassedToTwoOperationsHearsBoth() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            BlockingQueue<ServerEventInfo> heard = new LinkedBlockingQueue<>();
            ServerEventListener listener = heard::add;
            proxy.startAsync(listener);
            assertEquals(TarnServerEvent.startSuccess, awaitEvent(heard, e -> true, "start notice").getEvent());
            proxy.stopAsync(listener);
            assertEquals(TarnServerEvent.stopSuccess, awaitEvent(heard, e -> true, "stop notice").getEvent());
            assertTrue(heard.isEmpty(), "extra notices: " + heard);
        }
    }

    @Test
    void closingFromOwnListenerIsRefusedAndTheProxyKeepsWorking() throws Exception {
        InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false);
        try {
            CompletableFuture<Throwable> refusal = new CompletableFuture<>();
            proxy.startAsync(info -> {
                try {
                    proxy.close();
                    refusal.complete(null);
                } catch (Throwable t) {
                    refusal.complete(t);
                }
            });
            Throwable t = refusal.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
            assertTrue(t instanceof IllegalStateException, String.valueOf(t));
            assertEquals(TarnServerStatus.running, proxy.getStatus());
            assertEquals(200, get(proxy.getHttpPort(), "/").statusCode());
        } finally {
            proxy.close();
        }
    }
}
