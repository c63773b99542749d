import { mount } from 'svelte';
import './lib/fonts.css';
import './lib/styles.css';
import App from './App.svelte';

const target = document.getElementById('app');
if (target) mount(App, { target });
