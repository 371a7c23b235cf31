package com.orvanti.toolbox.corvex.tarn.e2e;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import java.util.List;

/**
 * A child JVM for WorkerOrphanTest: deploys the component in the directory given, calls its warm
 * function "hold" once, says so, then waits to be killed (and exits on its own after a while if
 * nobody does).
 */
public final class WarmWorkerHost {
    static final String READY = "warm worker running";

    private WarmWorkerHost() {}

    public static void main(String[] args) throws Exception {
        InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false);
        proxy.start();
        proxy.addComponent("held", new ComponentDefinition(args[0], List.of(), List.of("hold")));
        var answer = TestSupport.post(proxy.getHttpPort(), "/held/hold", "{\"args\": [], \"resultCount\": 1}");
        if (answer.statusCode() != 200) {
            System.out.println("call failed: " + answer.statusCode() + " " + answer.body());
            System.exit(1);
        }
        System.out.println(READY);
        System.out.flush();
        Thread.sleep(TestSupport.WAIT.toMillis() * 3);
        proxy.close();
    }
}
