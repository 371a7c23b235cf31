package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** close() waits for the listener call that is running, not for the events queued behind it. */
@Timeout(60)
class CloseWhileBlockedTest {
    @Test
    void closeReturnsOnceTheRunningListenerCallReturns() throws Exception {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch releaseFirst = new CountDownLatch(1);
        // Never released before close() returns: a queued event delivered would hold close() here.
        CountDownLatch releaseLater = new CountDownLatch(1);
        AtomicInteger calls = new AtomicInteger();
        InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false);
        Thread closer = null;
        try {
            proxy.start();
            proxy.addComponent("calc", TestSupport.exampleComponent());
            proxy.addRequestEventListener(RequestInfoListener.onDone(e -> {
                try {
                    if (calls.incrementAndGet() == 1) {
                        entered.countDown();
                        releaseFirst.await();
                    } else {
                        releaseLater.await();
                    }
                } catch (InterruptedException ie) {
                    Thread.currentThread().interrupt();
                }
            }));
            int port = proxy.getHttpPort();
            for (int i = 0; i < 6; i++) {
                assertEquals(200, post(port, "/calc/add", "{\"args\": [[1], [2]], \"resultCount\": 1}").statusCode());
            }
            assertTrue(entered.await(WAIT.toMillis(), TimeUnit.MILLISECONDS), "the listener was called");

            closer = new Thread(proxy::close, "closer");
            closer.start();
            closer.join(200);
            assertTrue(closer.isAlive(), "close() waits for the running listener call");
            releaseFirst.countDown();
            closer.join(WAIT.toMillis());
            assertFalse(closer.isAlive(), "close() still waits after the running call returned");
            assertTrue(proxy.isClosed());
            assertEquals(1, calls.get(), "queued events were delivered during close()");
        } finally {
            releaseFirst.countDown();
            releaseLater.countDown();
            if (closer != null) {
                closer.join(WAIT.toMillis());
            }
            proxy.close();
        }
    }
}
