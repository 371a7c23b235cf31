package com.orvanti.toolbox.corvex.tarn;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.orvanti.zunji.types.VkArrayRef;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.time.Clock;
import java.time.Duration;
import java.time.Instant;
import java.time.ZoneOffset;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The pairing behind RequestInfoListener.onCompleted, driven with events made by hand. */
class RequestPairingTest {
    private static final Instant T0 = Instant.parse("2024-05-01T10:00:00Z");

    private static VkArrayRef scalar(double v) {
        byte[] data = ByteBuffer.allocate(8).order(ByteOrder.nativeOrder()).putDouble(v).array();
        return new VkArrayRef("double", new long[] {1, 1}, data);
    }

    private static InProcessRequestEventStartInfo start(long id, String path, VkArrayRef... args) {
        InProcessRequestEventStartInfo s = new InProcessRequestEventStartInfo(id, path, 1);
        for (VkArrayRef a : args) {
            s.addVkArrayRef(a, 8);
        }
        return s;
    }

    private static InProcessRequestEventDoneInfo done(long id, ErrorInfo error, VkArrayRef... results) {
        InProcessRequestEventDoneInfo d = new InProcessRequestEventDoneInfo(id, error);
        for (VkArrayRef r : results) {
            d.addVkArrayRef(r, 8);
        }
        return d;
    }

    private static RequestPairing pairing(int limit) {
        return new RequestPairing(limit, Clock.fixed(T0, ZoneOffset.UTC));
    }

    @Test
    void aStartAndItsDoneMakeOneRecord() {
        RequestPairing p = pairing(8);
        VkArrayRef x = scalar(1);
        VkArrayRef y = scalar(2);
        VkArrayRef sum = scalar(3);
        p.start(start(7, "calc/add", x, y), T0, 1_000_000);
        CompletedRequest r = p.done(done(7, null, sum), 4_500_000);
        assertEquals(new CompletedRequest(7, "calc", "add", 1, List.of(x, y), List.of(sum), 200, null, T0,
                Duration.ofNanos(3_500_000)), r);
        assertEquals("/calc/add", r.path());
        assertEquals("POST /calc/add 200 3.5 ms", r.toString());
        assertEquals(0, p.waiting());
        assertNull(p.done(done(7, null, sum), 5_000_000), "a second done of the same request pairs with nothing");
        assertEquals(1, p.unmatched());
    }

    @Test
    void interleavedRequestsPairByIdAndAFailureCarriesItsStatus() {
        RequestPairing p = pairing(8);
        p.start(start(1, "c/slow"), T0, 0);
        p.start(start(2, "c/fast"), T0.plusMillis(1), 1_000_000);
        ErrorInfo timeout = new ErrorInfo("InVornak:timeout", "no answer within 60 s");
        CompletedRequest fast = p.done(done(2, null), 2_000_000);
        CompletedRequest slow = p.done(done(1, timeout), 9_000_000);
        assertEquals("fast", fast.function());
        assertEquals(T0.plusMillis(1), fast.startTime());
        assertEquals(Duration.ofMillis(1), fast.duration());
        assertEquals("slow", slow.function());
        assertEquals(504, slow.status());
        assertSame(timeout, slow.error());
        assertEquals(List.of(), slow.results());
        assertEquals("POST /c/slow 504 9.0 ms InVornak:timeout: no answer within 60 s", slow.toString());
    }

    @Test
    void theStatusFollowsTheErrorIdentifier() {
        Object[][] cases = {
            {null, 200},
            {"InVornak:timeout", 504},
            {"InVornak:busy", 503},
            {"InVornak:stopped", 503},
            {"InVornak:unavailable", 503},
            {"InVornak:unknownFunction", 404},
            {"InVornak:cancelled", 499},
            {"InVornak:noResponse", 500},
            {"InVornak:badResponse", 500},
            {"InVornak:functionNotFound", 500},
            {"InVornak:startFailed", 500},
            {"InVornak:callFailed", 500},
            {"demo:failed", 500},
            {"", 500},
        };
        for (Object[] c : cases) {
            ErrorInfo error = c[0] == null ? null : new ErrorInfo((String) c[0], "m");
            assertEquals(c[1], CompletedRequest.statusOf(error), String.valueOf(c[0]));
        }
    }

    @Test
    void startsWhoseDoneNeverComesAreBoundedTheOldestGivingWay() {
        RequestPairing p = pairing(64);
        for (long id = 1; id <= 100_000; id++) {
            p.start(start(id, "c/f"), T0, id);
        }
        assertEquals(64, p.waiting());
        assertEquals(100_000 - 64, p.evicted());
        // The oldest were given up on, the newest still pair.
        assertNull(p.done(done(1, null), 0));
        assertNull(p.done(done(100_000 - 64, null), 0));
        assertEquals(100_000, p.done(done(100_000, null), 100_001).requestId());
        assertEquals(100_000 - 63, p.done(done(100_000 - 63, null), 100_001).requestId());
        assertEquals(62, p.waiting());
        assertEquals(2, p.unmatched());
    }

    @Test
    void aRepeatedStartReplacesTheOneWaiting() {
        RequestPairing p = pairing(2);
        p.start(start(5, "c/f"), T0, 0);
        p.start(start(5, "c/f"), T0, 10);
        assertEquals(1, p.waiting());
        assertEquals(Duration.ofNanos(5), p.done(done(5, null), 15).duration());
    }

    @Test
    void theListenerFormHearsOnlyCompletedRequests() {
        List<CompletedRequest> heard = new java.util.ArrayList<>();
        RequestInfoListener l = RequestInfoListener.onCompleted(2, heard::add);
        l.requestDoneEvent(done(1, null));
        l.requestStartEvent(start(2, "c/f"));
        l.requestStartEvent(start(3, "c/f"));
        l.requestStartEvent(start(4, "c/f"));
        l.requestDoneEvent(done(2, null)); // given up on: three starts for room for two
        l.requestDoneEvent(done(4, null));
        assertEquals(1, heard.size());
        assertEquals(4, heard.get(0).requestId());
        assertThrows(IllegalArgumentException.class, () -> RequestInfoListener.onCompleted(0, r -> {}));
        assertThrows(NullPointerException.class, () -> RequestInfoListener.onCompleted(null));
    }
}
