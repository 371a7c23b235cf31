package com.orvanti.toolbox.corvex.tarn.isolated;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Runs the scenario with the API jar loaded by a class loader of its own, as an application
 * server or plugin host would, instead of the application class loader.
 * usage: Launcher SCENARIO_JAR API_JAR
 */
public final class Launcher {
    private Launcher() {}

    public static void main(String[] args) throws Exception {
        URL[] urls = {new File(args[0]).toURI().toURL(), new File(args[1]).toURI().toURL()};
        try (URLClassLoader loader = new URLClassLoader(urls, ClassLoader.getPlatformClassLoader())) {
            Class<?> scenario = loader.loadClass("com.orvanti.toolbox.corvex.tarn.isolated.Scenario");
            if (scenario.getClassLoader() != loader) {
                throw new AssertionError("the scenario was not loaded by the isolated loader");
            }
            Method run = scenario.getMethod("run");
            String failure = (String) run.invoke(null);
            if (failure != null) {
                System.out.println("FAILED: " + failure);
                System.exit(1);
            }
            System.out.println("isolated loader: callbacks and events arrived");
        }
    }
}
