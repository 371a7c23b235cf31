package com.orvanti.toolbox.corvex.tarn;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;

import org.junit.jupiter.api.Test;

/** The classification table, by the messages the server words its failures in. */
class FailuresTest {
    private static final TarnServerExceptionType SYSTEM = TarnServerExceptionType.systemError;
    private static final TarnServerExceptionType LOGIC = TarnServerExceptionType.logicError;
    private static final TarnServerExceptionType RUNTIME = TarnServerExceptionType.runtimeError;
    private static final TarnServerExceptionType UNKNOWN = TarnServerExceptionType.unknownError;

    @Test
    void theSynchronousAndTheAsynchronousPathGiveOneKindPerMessage() {
        // message, the kind the native completion gives it, the kind both paths end with
        Object[][] cases = {
            {"cannot listen on 127.0.0.1:8420: address already in use", SYSTEM, SYSTEM},
            {"cannot listen on 127.0.0.1:80: permission denied", SYSTEM, SYSTEM},
            {"bind: Address already in use [system:98]", SYSTEM, SYSTEM},
            {"cannot create an I/O thread: Resource temporarily unavailable", SYSTEM, SYSTEM},
            {"epoll_create1: Too many open files [system:24 at /usr/include/boost/asio/detail/impl/epoll_reactor.ipp:50:5]",
                SYSTEM, SYSTEM},
            {"the server is already running", LOGIC, LOGIC},
            {"port 70000 is out of range (0 to 65535)", LOGIC, LOGIC},
            {"server destroyed before the operation ran", RUNTIME, RUNTIME},
        };
        for (Object[] c : cases) {
            String message = (String) c[0];
            TarnServerException sync = Failures.fromNative(new Exception(message));
            assertEquals(c[2], sync.getType(), "start(): " + message);
            assertEquals(message, sync.getMessage());
            ServerEventInfo async = Failures.classified(
                    new ServerEventInfo(TarnServerEvent.startFailed, (TarnServerExceptionType) c[1], message));
            assertEquals(c[2], async.getExceptionType(), "startAsync(): " + message);
            assertEquals(message, async.getMessage());
        }
    }

    @Test
    void aFailureTheTableDoesNotKnowKeepsWhatItsPathHad() {
        String message = "component dup is already deployed";
        assertEquals(UNKNOWN, Failures.fromNative(new Exception(message)).getType());
        assertEquals(UNKNOWN, Failures.fromNative(new Exception((String) null)).getType());
        ServerEventInfo async = new ServerEventInfo(TarnServerEvent.stopFailed, RUNTIME, "stop broke");
        assertSame(async, Failures.classified(async));
        ServerEventInfo success = new ServerEventInfo(TarnServerEvent.startSuccess);
        assertSame(success, Failures.classified(success));
        TarnServerException already = new TarnServerException(LOGIC, "x");
        assertSame(already, Failures.fromNative(already));
    }
}
