package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleComponent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.ListenerRegistration;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.toolbox.corvex.tarn.TarnServerExceptionType;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Every public operation of one proxy from many threads at once, with HTTP calls in flight. */
@Timeout(120)
class ConcurrentUseTest {
    private static final int THREADS = 10;
    private static final long RUN_NANOS = TimeUnit.SECONDS.toNanos(4);

    @FunctionalInterface
    private interface Op {
        void run(Worker w) throws Exception;
    }

    /** One calling thread's own state: the listener handles it holds, its component names. */
    private final class Worker {
        final int id;
        final Random random;
        final List<ListenerRegistration> handles = new ArrayList<>();
        int components;

        Worker(int id) {
            this.id = id;
            random = new Random(id);
        }
    }

    private InProcessTarnServerProxy proxy;
    private final AtomicLong requestEvents = new AtomicLong();
    private final AtomicLong logEvents = new AtomicLong();
    private final AtomicReference<String> lastComponent = new AtomicReference<>("none");
    private final Map<String, AtomicInteger> done = new ConcurrentHashMap<>();
    private final ConcurrentLinkedQueue<String> refused = new ConcurrentLinkedQueue<>();

    // A start may meet a server another thread has just started: that refusal is the right answer.
    // Which form it takes depends on whether the proxy or the server saw the running state first.
    private static boolean alreadyRunning(Throwable t) {
        return (t instanceof IllegalStateException || t instanceof TarnServerException)
                && t.getMessage().contains("already running");
    }

    private final Map<String, Op> ops = Map.ofEntries(
            Map.entry("start", w -> {
                try {
                    proxy.start();
                } catch (IllegalStateException | TarnServerException e) {
                    if (!alreadyRunning(e)) {
                        throw e;
                    }
                }
            }),
            Map.entry("stop", w -> proxy.stop()),
            Map.entry("startAsync", w -> {
                try {
                    proxy.startAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                } catch (ExecutionException e) {
                    // Refused by the server, which classifies it.
                    if (!(alreadyRunning(e.getCause())
                            && ((TarnServerException) e.getCause()).getType() == TarnServerExceptionType.logicError)) {
                        throw e;
                    }
                }
            }),
            Map.entry("stopAsync", w -> proxy.stopAsync().get(WAIT.toMillis(), TimeUnit.MILLISECONDS)),
            Map.entry("startAsyncListener", w -> {
                CountDownLatch heard = new CountDownLatch(1);
                proxy.startAsync(info -> heard.countDown());
                assertTrue(heard.await(WAIT.toMillis(), TimeUnit.MILLISECONDS), "start outcome");
            }),
            Map.entry("getStatus", w -> assertNotNull(proxy.getStatus())),
            Map.entry("getHttpPort", w -> {
                int port = proxy.getHttpPort();
                assertTrue(port >= 0 && port <= 65535, "port " + port);
            }),
            Map.entry("addComponent", w -> {
                String name = "c" + w.id + "_" + w.components++;
                proxy.addComponent(name, exampleComponent());
                lastComponent.set(name);
            }),
            Map.entry("removeComponents", w -> proxy.removeComponents()),
            Map.entry("addLogEventListener", w -> w.handles.add(proxy.addLogEventListener(e -> logEvents.incrementAndGet()))),
            Map.entry("addRequestEventListener", w -> w.handles.add(proxy.addRequestEventListener(
                    RequestInfoListener.onDone(e -> requestEvents.incrementAndGet())))),
            Map.entry("closeListenerHandle", w -> {
                if (!w.handles.isEmpty()) {
                    w.handles.remove(w.random.nextInt(w.handles.size())).close();
                }
            }),
            // Another thread's remove-all may have taken it already, so what these return varies.
            Map.entry("removeOneListener", w -> {
                LogEventListener l = e -> {};
                proxy.addLogEventListener(l);
                proxy.removeLogEventListener(l);
                RequestInfoListener r = RequestInfoListener.onStart(e -> {});
                proxy.addRequestEventListener(r);
                proxy.removeRequestEventListener(r);
            }),
            Map.entry("removeLogEventListeners", w -> proxy.removeLogEventListeners()),
            Map.entry("removeRequestEventListeners", w -> proxy.removeRequestEventListeners()));

    // How often each operation comes up: the lifecycle rarely, so that most HTTP calls find a server.
    private static final Map<String, Integer> WEIGHTS = Map.ofEntries(
            Map.entry("start", 1), Map.entry("stop", 1), Map.entry("startAsync", 1), Map.entry("stopAsync", 1),
            Map.entry("startAsyncListener", 1), Map.entry("getStatus", 20), Map.entry("getHttpPort", 20),
            Map.entry("addComponent", 12), Map.entry("removeComponents", 4), Map.entry("addLogEventListener", 10),
            Map.entry("addRequestEventListener", 10), Map.entry("closeListenerHandle", 10),
            Map.entry("removeOneListener", 6), Map.entry("removeLogEventListeners", 2),
            Map.entry("removeRequestEventListeners", 2));

    @Test
    void everyOperationFromManyThreadsAtOnce() throws Exception {
        proxy = new InProcessTarnServerProxy(0, false);
        try {
            proxy.start();
            List<String> table = new ArrayList<>();
            WEIGHTS.forEach((name, weight) -> {
                for (int i = 0; i < weight; i++) {
                    table.add(name);
                }
            });
            assertEquals(ops.keySet(), WEIGHTS.keySet());

            long deadline = System.nanoTime() + RUN_NANOS;
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                Worker w = new Worker(t);
                threads.add(new Thread(() -> {
                    while (System.nanoTime() < deadline) {
                        String name = table.get(w.random.nextInt(table.size()));
                        try {
                            ops.get(name).run(w);
                            done.computeIfAbsent(name, k -> new AtomicInteger()).incrementAndGet();
                        } catch (Throwable e) {
                            refused.add(name + ": " + e);
                        }
                    }
                }, "caller-" + t));
            }
            AtomicInteger answered = new AtomicInteger();
            for (int t = 0; t < 2; t++) {
                threads.add(new Thread(() -> {
                    while (System.nanoTime() < deadline) {
                        try {
                            int port = proxy.getHttpPort();
                            if (get(port, "/").statusCode() == 200) {
                                answered.incrementAndGet();
                            }
                            post(port, "/" + lastComponent.get() + "/add", "{\"args\": [[1], [2]], \"resultCount\": 1}");
                        } catch (Exception e) {
                            // A server that is stopped at this moment refuses the connection; that is fine.
                        }
                    }
                }, "http-" + t));
            }
            threads.forEach(Thread::start);
            for (Thread t : threads) {
                t.join(RUN_NANOS / 1_000_000 + 2 * WAIT.toMillis());
                assertTrue(!t.isAlive(), t.getName() + " still runs");
            }

            assertEquals(List.of(), refused.stream().limit(20).collect(Collectors.toList()), "calls refused or failed");
            assertEquals(ops.keySet(), done.keySet(), "operations that ran: " + done);
            assertTrue(answered.get() > 0, "no HTTP call was answered");
            assertTrue(requestEvents.get() + logEvents.get() > 0, "no event was heard");

            proxy.removeComponents();
            if (proxy.getStatus() != TarnServerStatus.running) {
                proxy.start();
            }
            var listed = get(proxy.getHttpPort(), "/");
            assertEquals(200, listed.statusCode(), listed.body());
            assertEquals(List.of(), Json.array(Json.object(Json.parse(listed.body())).get("components")));
        } finally {
            proxy.close();
        }
    }

    @Test
    void closeAmidAStreamOfCallsReturnsAndRefusesTheRest() throws Exception {
        InProcessTarnServerProxy busy = new InProcessTarnServerProxy(0, false);
        busy.start();
        int port = busy.getHttpPort();
        CountDownLatch calling = new CountDownLatch(THREADS);
        ConcurrentLinkedQueue<Throwable> endings = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        long deadline = System.nanoTime() + 3 * WAIT.toNanos();
        for (int t = 0; t < THREADS; t++) {
            int id = t;
            threads.add(new Thread(() -> {
                int n = 0;
                try {
                    while (System.nanoTime() < deadline) {
                        busy.getStatus();
                        busy.addComponent("c" + id + "_" + n++, exampleComponent());
                        busy.addLogEventListener(e -> {}).close();
                        calling.countDown();
                    }
                    endings.add(new AssertionError("still calling at the deadline"));
                } catch (Throwable e) {
                    endings.add(e);
                }
            }, "busy-" + t));
        }
        threads.forEach(Thread::start);
        try {
            assertTrue(calling.await(WAIT.toMillis(), TimeUnit.MILLISECONDS), "every thread is calling");
        } finally {
            busy.close();
        }
        for (Thread t : threads) {
            t.join(WAIT.toMillis());
            assertTrue(!t.isAlive(), t.getName() + " still runs");
        }
        assertEquals(THREADS, endings.size());
        for (Throwable e : endings) {
            assertTrue(e instanceof IllegalStateException, String.valueOf(e));
        }
        assertTrue(busy.isClosed());
        try (java.net.Socket s = new java.net.Socket()) {
            assertThrows(java.io.IOException.class, () -> s.connect(new java.net.InetSocketAddress("127.0.0.1", port), 1000));
        }
    }
}
