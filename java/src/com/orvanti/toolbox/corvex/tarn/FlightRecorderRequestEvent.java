package com.orvanti.toolbox.corvex.tarn;

import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Event;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;

/**
 * One completed request in a Flight Recorder recording; made by
 * {@link RequestInfoListener#toFlightRecorder()}. Its start time and duration are those of the
 * delivery of the request's start and done events.
 */
@Name(FlightRecorderRequestEvent.NAME)
@Label("Tarn Request")
@Category({"Corvex Tarn"})
@Description("A request to a function of an in-process server, from its start to its answer")
@StackTrace(false)
final class FlightRecorderRequestEvent extends Event {
    static final String NAME = "com.orvanti.toolbox.corvex.tarn.Request";

    @Label("Request Id")
    long requestId;

    @Label("Component")
    String component;

    @Label("Function")
    String function;

    @Label("Status")
    @Description("The HTTP status the request was answered with")
    int status;

    @Label("Error Identifier")
    @Description("The identifier of the error the request failed with; empty for a success")
    String errorIdentifier;
}
