package com.orvanti.toolbox.corvex.tarn;

/** Kind of failure of an asynchronous start or stop. */
public enum TarnServerExceptionType {
    systemError, logicError, runtimeError, unknownError
}
