package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.awaitEvent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessRequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.InProcessRequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.ListenerRegistration;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import com.orvanti.zunji.types.VkArrayRef;
import java.time.Instant;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Lambda listeners, removing one listener, broken listeners, and the System.Logger bridge. */
@Timeout(60)
class ListenerTest extends ExampleServerTest {
    private static final String ADD = "{\"args\": [[1], [2]], \"resultCount\": 1}";

    private void add() throws Exception {
        assertEquals(200, post(port, "/calc/add", ADD).statusCode());
    }

    @Test
    void lambdaRequestListenersHearTheirHalf() throws Exception {
        BlockingQueue<RequestEventStartInfo> starts = new LinkedBlockingQueue<>();
        BlockingQueue<RequestEventDoneInfo> dones = new LinkedBlockingQueue<>();
        BlockingQueue<Object> both = new LinkedBlockingQueue<>();
        proxy.addRequestEventListener(RequestInfoListener.onStart(starts::add));
        proxy.addRequestEventListener(RequestInfoListener.onDone(dones::add));
        proxy.addRequestEventListener(RequestInfoListener.of(both::add, both::add));
        add();
        RequestEventStartInfo start = awaitEvent(starts, e -> true, "start event");
        assertEquals("calc/add", start.getFunctionPath());
        assertEquals(start.getRequestId(), awaitEvent(dones, e -> true, "done event").getRequestId());
        assertTrue(awaitEvent(both, e -> true, "first event of of()") instanceof RequestEventStartInfo);
        assertTrue(awaitEvent(both, e -> true, "second event of of()") instanceof RequestEventDoneInfo);
    }

    /** Of both kinds; notes whether a call came in while another was still running. */
    private static final class BothKinds implements RequestInfoListener, LogEventListener {
        final java.util.concurrent.atomic.AtomicInteger inside = new java.util.concurrent.atomic.AtomicInteger();
        final java.util.concurrent.atomic.AtomicInteger overlaps = new java.util.concurrent.atomic.AtomicInteger();
        final java.util.concurrent.atomic.AtomicInteger dones = new java.util.concurrent.atomic.AtomicInteger();
        final java.util.concurrent.atomic.AtomicInteger answered = new java.util.concurrent.atomic.AtomicInteger();
        final java.util.Set<Thread> logThreads = java.util.concurrent.ConcurrentHashMap.newKeySet();
        final java.util.Set<Thread> requestThreads = java.util.concurrent.ConcurrentHashMap.newKeySet();

        private void hear(java.util.Set<Thread> threads) {
            if (inside.getAndIncrement() != 0) {
                overlaps.incrementAndGet();
            }
            threads.add(Thread.currentThread());
            // Long enough that the other kind's thread comes by meanwhile if nothing stops it.
            long until = System.nanoTime() + 200_000;
            while (System.nanoTime() < until) {
                Thread.onSpinWait();
            }
            inside.decrementAndGet();
        }

        @Override
        public void requestStartEvent(RequestEventStartInfo info) {
            hear(requestThreads);
        }

        @Override
        public void requestDoneEvent(RequestEventDoneInfo info) {
            hear(requestThreads);
            dones.incrementAndGet();
        }

        @Override
        public void logInfoEvent(LogEventInfo info) {
            hear(logThreads);
            if ("request answered".equals(info.getMessage())) {
                answered.incrementAndGet();
            }
        }
    }

    @Test
    void aListenerOfBothKindsIsCalledByOneThreadAtATime() throws Exception {
        BothKinds listener = new BothKinds();
        proxy.addRequestEventListener(listener);
        proxy.addLogEventListener(listener);
        int calls = 60;
        for (int i = 0; i < calls; i++) {
            add();
        }
        long until = System.nanoTime() + WAIT.toNanos();
        while ((listener.dones.get() < calls || listener.answered.get() < calls) && System.nanoTime() < until) {
            Thread.sleep(10);
        }
        assertEquals(calls, listener.dones.get());
        assertEquals(calls, listener.answered.get());
        // Two threads deliver the two kinds, and they took turns at this listener.
        assertEquals(1, listener.logThreads.size());
        assertEquals(1, listener.requestThreads.size());
        assertFalse(listener.logThreads.containsAll(listener.requestThreads));
        assertEquals(0, listener.overlaps.get());
    }

    /** Adds to every event it hears, through the public adders, and keeps what it saw first. */
    private static final class Meddler implements RequestInfoListener {
        final BlockingQueue<String> seen = new LinkedBlockingQueue<>();

        @Override
        public void requestStartEvent(RequestEventStartInfo info) {
            seen.add(info.getArguments().toString());
            ((InProcessRequestEventStartInfo) info).addVkArrayRef(new VkArrayRef("double", new long[] {1, 1}, new byte[8]), 8);
        }

        @Override
        public void requestDoneEvent(RequestEventDoneInfo info) {
            seen.add(info.getResults() + " " + (info.getError() == null ? "" : info.getError().getStackFrames()));
            ((InProcessRequestEventDoneInfo) info).addVkArrayRef(new VkArrayRef("char", new long[] {1, 1}, new byte[2]), 2);
            if (info.getError() != null) {
                info.getError().addStackFrame("meddler.java", "meddle", 1);
            }
        }
    }

    @Test
    void whatOneListenerChangesInItsEventNoOtherListenerSees() throws Exception {
        // Three listeners that each add to their events: all must see the same, unchanged.
        Meddler[] meddlers = {new Meddler(), new Meddler(), new Meddler()};
        for (Meddler m : meddlers) {
            proxy.addRequestEventListener(m);
        }
        add();
        assertEquals(500, post(port, "/calc/fail", "{\"args\": [], \"resultCount\": 0}").statusCode());
        for (int event = 0; event < 4; event++) {
            String first = meddlers[0].seen.poll(WAIT.toMillis(), java.util.concurrent.TimeUnit.MILLISECONDS);
            assertNotNull(first, "event " + event);
            for (int i = 1; i < meddlers.length; i++) {
                assertEquals(first, meddlers[i].seen.poll(WAIT.toMillis(), java.util.concurrent.TimeUnit.MILLISECONDS),
                        "listener " + i + ", event " + event);
            }
            assertFalse(first.contains("meddle") || first.contains("char"), first);
        }
    }

    @Test
    void removingOneOfTwoListenersLeavesTheOther() throws Exception {
        // Per kind: removal by handle, and by the listener itself.
        BlockingQueue<LogEventInfo> removedByHandle = new LinkedBlockingQueue<>();
        BlockingQueue<LogEventInfo> keptLog = new LinkedBlockingQueue<>();
        ListenerRegistration handle = proxy.addLogEventListener(removedByHandle::add);
        proxy.addLogEventListener(keptLog::add);

        Recorder removedByName = new Recorder();
        Recorder keptRequests = new Recorder();
        proxy.addRequestEventListener(removedByName);
        proxy.addRequestEventListener(keptRequests);

        handle.close();
        handle.close();
        assertTrue(proxy.removeRequestEventListener(removedByName));
        assertFalse(proxy.removeRequestEventListener(removedByName), "already removed");

        add();
        RequestEventStartInfo start = awaitEvent(keptRequests.starts, e -> true, "start event");
        awaitEvent(keptRequests.dones, e -> e.getRequestId() == start.getRequestId(), "done event");
        awaitEvent(keptLog, e -> "/calc/add".equals(e.getProperties().get("path")), "log event");
        // Listeners hear an event in the order they were added, so the removed ones would have
        // heard these first.
        assertTrue(removedByHandle.isEmpty(), removedByHandle.toString());
        assertTrue(removedByName.starts.isEmpty() && removedByName.dones.isEmpty());
    }

    @Test
    void aThrowingListenerIsReportedOnceAndTheOthersHearEveryEvent() throws Exception {
        RuntimeException failure = new IllegalStateException("broken listener");
        RequestInfoListener brokenRequests = RequestInfoListener.onDone(e -> {
            throw failure;
        });
        LogEventListener brokenLog = e -> {
            throw failure;
        };
        Recorder healthy = new Recorder();
        try (LogCapture log = new LogCapture(LogCapture.PROXY_LOGGER)) {
            proxy.addRequestEventListener(brokenRequests);
            proxy.addLogEventListener(brokenLog);
            proxy.addRequestEventListener(healthy);
            proxy.addLogEventListener(healthy);
            for (int i = 0; i < 3; i++) {
                add();
            }
            for (int i = 0; i < 3; i++) {
                awaitEvent(healthy.dones, e -> true, "done event " + i);
                awaitEvent(healthy.logs, e -> "/calc/add".equals(e.getProperties().get("path")), "log event " + i);
            }
            List<LogRecord> reports = log.records.stream().filter(r -> r.getThrown() == failure).collect(Collectors.toList());
            assertEquals(2, reports.size(), "one report per broken listener: " + reports.stream()
                    .map(LogCapture::text).collect(Collectors.toList()));
            for (LogRecord r : reports) {
                assertEquals(Level.SEVERE, r.getLevel());
                assertTrue(r.getThrown().getStackTrace().length > 0, "the report carries the stack");
            }
        }
    }

    @Test
    void logEventsReachTheSystemLoggerAndCarryAnInstant() throws Exception {
        try (LogCapture log = new LogCapture("corvex.tarn.test.bridge")) {
            proxy.addLogEventListener(LogEventListener.toSystemLogger("corvex.tarn.test.bridge"));
            BlockingQueue<LogEventInfo> events = new LinkedBlockingQueue<>();
            proxy.addLogEventListener(events::add);
            add();
            LogEventInfo event = awaitEvent(events, e -> "/calc/add".equals(e.getProperties().get("path")), "log event");
            Instant when = event.getInstant();
            assertNotNull(when);
            assertEquals(event.getTime().toInstant(), when);
            assertTrue(Math.abs(when.toEpochMilli() - System.currentTimeMillis()) < 60_000, when.toString());

            long deadline = System.nanoTime() + WAIT.toNanos();
            LogRecord record = null;
            while (record == null && System.nanoTime() < deadline) {
                record = log.records.stream().filter(r -> LogCapture.text(r).contains("path=/calc/add"))
                        .findFirst().orElse(null);
                Thread.sleep(10);
            }
            assertNotNull(record, "bridged records: " + log.records.stream().map(LogCapture::text).collect(Collectors.toList()));
            // A success is DEBUG, which System.Logger's default backend calls FINE.
            assertEquals(Level.FINE, record.getLevel());
            String text = LogCapture.text(record);
            assertTrue(text.startsWith(event.getMessage()), text);
            assertTrue(text.contains("method=POST") && text.contains("status=200"), text);
        }
    }
}
