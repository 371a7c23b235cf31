/**
 * An HTTP server inside this JVM, on loopback only, that serves components of function executables.
 *
 * <p>{@link com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy} creates, starts and stops the
 * server, deploys components on it and relays its request and log events to listeners.
 */
package com.orvanti.toolbox.corvex.tarn;
