package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleComponent;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** A running proxy on a free port with the example component deployed as "calc". */
abstract class ExampleServerTest {
    protected InProcessTarnServerProxy proxy;
    protected int port;

    @BeforeEach
    void deploy() throws Exception {
        proxy = new InProcessTarnServerProxy(0, false);
        proxy.start();
        port = proxy.getHttpPort();
        proxy.addComponent("calc", exampleComponent());
    }

    @AfterEach
    void close() {
        if (proxy != null) {
            proxy.close();
        }
    }
}
