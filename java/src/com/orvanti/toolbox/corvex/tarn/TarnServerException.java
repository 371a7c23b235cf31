package com.orvanti.toolbox.corvex.tarn;

import java.util.Objects;

/**
 * A failure of the native side: the server could not do what was asked (a port that is taken, a
 * component the server refuses, ...). The message is the server's own.
 */
public class TarnServerException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The kind of failure. */
    private final TarnServerExceptionType type;

    /**
     * A failure of the given kind.
     *
     * @param type the kind of failure
     * @param message the server's message
     */
    public TarnServerException(TarnServerExceptionType type, String message) {
        super(message);
        this.type = Objects.requireNonNull(type, "type");
    }

    /**
     * A failure of the given kind, with the exception that reported it.
     *
     * @param type the kind of failure
     * @param message the server's message
     * @param cause the exception the failure arrived as, or null
     */
    public TarnServerException(TarnServerExceptionType type, String message, Throwable cause) {
        super(message, cause);
        this.type = Objects.requireNonNull(type, "type");
    }

    /**
     * The kind of failure. A start or stop gives the same cause the same kind, whether it is
     * synchronous or asynchronous: a port that is taken or may not be listened on is
     * {@link TarnServerExceptionType#systemError}, a start of a running server
     * {@link TarnServerExceptionType#logicError}. Failures of other kinds that the server does not
     * classify (a refused component, say) are {@link TarnServerExceptionType#unknownError}.
     *
     * @return the kind of failure, never null
     */
    public TarnServerExceptionType getType() {
        return type;
    }
}
