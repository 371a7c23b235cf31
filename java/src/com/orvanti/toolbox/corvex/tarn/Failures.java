package com.orvanti.toolbox.corvex.tarn;

import java.util.List;
import java.util.regex.Pattern;

/**
 * The one classification of the server's failures into {@link TarnServerExceptionType}s, for the
 * synchronous methods and for the completions of asynchronous starts and stops alike.
 *
 * <p>A synchronous native method reports a failure as a plain {@code java.lang.Exception} with the
 * server's message; a completion carries the kind that the native side gave it from the failure's
 * C++ type. The server words each of its failures in a fixed form, so the table below knows them
 * by their message, and both paths go through it: the same cause is the same kind either way.
 * Only a failure the table does not know keeps what its path had (the completion's kind, or
 * {@link TarnServerExceptionType#unknownError}).
 */
final class Failures {
    private record Row(String cause, Pattern message, TarnServerExceptionType kind) {
        Row(String cause, String message, TarnServerExceptionType kind) {
            this(cause, Pattern.compile(message, Pattern.DOTALL), kind);
        }
    }

    private static final List<Row> TABLE = List.of(
            new Row("the port cannot be listened on: taken, not permitted, ...", "cannot listen on .*",
                    TarnServerExceptionType.systemError),
            new Row("an I/O thread could not be made: no threads or memory left", "cannot create an I/O thread.*",
                    TarnServerExceptionType.systemError),
            new Row("any other error of the operating system, as Boost words it", ".* \\[(system|generic):-?\\d+.*\\]",
                    TarnServerExceptionType.systemError),
            new Row("a start of a server that is running or starting", "the server is already running",
                    TarnServerExceptionType.logicError),
            new Row("a port outside 0..65535", "port -?\\d+ is out of range.*", TarnServerExceptionType.logicError),
            new Row("the proxy was closed before the queued operation ran", "server destroyed before the operation ran",
                    TarnServerExceptionType.runtimeError));

    private Failures() {}

    /** The kind of the failure with this message, or {@code otherwise} when the table does not know it. */
    static TarnServerExceptionType kindOf(String message, TarnServerExceptionType otherwise) {
        if (message != null) {
            for (Row row : TABLE) {
                if (row.message.matcher(message).matches()) {
                    return row.kind;
                }
            }
        }
        return otherwise;
    }

    /** A synchronous native method's failure, classified. */
    static TarnServerException fromNative(Exception e) {
        if (e instanceof TarnServerException) {
            return (TarnServerException) e;
        }
        return new TarnServerException(kindOf(e.getMessage(), TarnServerExceptionType.unknownError), e.getMessage(), e);
    }

    /** A completion's outcome with its kind taken from the table. */
    static ServerEventInfo classified(ServerEventInfo info) {
        if (info.isSuccess()) {
            return info;
        }
        TarnServerExceptionType kind = kindOf(info.getMessage(),
                info.getExceptionType() == null ? TarnServerExceptionType.unknownError : info.getExceptionType());
        return kind == info.getExceptionType() ? info : new ServerEventInfo(info.getEvent(), kind, info.getMessage());
    }
}
