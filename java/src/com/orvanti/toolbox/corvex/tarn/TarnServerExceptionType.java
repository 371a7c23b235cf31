package com.orvanti.toolbox.corvex.tarn;

/** Kind of failure of the native side. */
public enum TarnServerExceptionType {
    /** The operating system refused (a port that is taken, say). */
    systemError,
    /** The call did not fit the server's state or arguments (a server already running, say). */
    logicError,
    /** Something failed while the operation ran. */
    runtimeError,
    /** A failure of any other kind, or one whose kind is not known. */
    unknownError
}
